#include "base/gitignore/gitignore.hpp"
#include "base/gitignore/internal/pattern.hpp"

namespace gitignore {

using internal::Pattern;

PatternError::PatternError(std::string line)
    : std::invalid_argument("invalid git pattern: '" + line + "'"), line_(std::move(line)) {}

Matcher::Matcher() = default;
Matcher::~Matcher() = default;
Matcher::Matcher(const Matcher&) = default;
Matcher& Matcher::operator=(const Matcher&) = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

Matcher::Matcher(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (std::optional<Pattern> pattern = internal::parse_line(line)) {
      patterns_.push_back(std::move(*pattern));
    }
  }
  build_index();
}

bool Matcher::empty() const {
  return patterns_.empty();
}

void Matcher::build_index() {
  for (std::size_t k = patterns_.size(); k-- > 0;) {
    const auto number = static_cast<std::uint32_t>(k);
    const internal::Glob* glob = patterns_[k].element_glob();
    if (glob == nullptr) {
      whole_path_.push_back(number);
    } else if (glob->is_literal()) {
      by_literal_[glob->literal()].push_back(number);
    } else if (auto suffix = glob->star_suffix(); suffix && suffix->find('.') != suffix->npos) {
      by_extension_[std::string(suffix->substr(suffix->rfind('.') + 1))].push_back(number);
    } else if (auto byte = glob->first_byte()) {
      by_first_byte_[*byte].push_back(number);
    } else {
      other_elements_.push_back(number);
    }
  }
}

// The highest-numbered pattern of `candidates` (numbered from the last line down) that
// matches `element` and comes after `best`; `best` when there is none.
int Matcher::best_in(const std::vector<std::uint32_t>& candidates, int best,
                     std::string_view element, bool followed_by_slash) const {
  for (const std::uint32_t k : candidates) {
    if (static_cast<int>(k) <= best) return best;
    const Pattern& pattern = patterns_[k];
    if (pattern.below_required && !followed_by_slash) continue;
    if (pattern.element_glob()->matches(element)) return static_cast<int>(k);
  }
  return best;
}

bool Matcher::matches(std::string_view path) const {
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  } else if (path.starts_with("./")) {
    path.remove_prefix(2);
  }
  int best = -1;
  // Element patterns: an element may start a match where it opens the path or follows a "/"
  // that has at least one character before it.
  for (std::size_t pos = 0;;) {
    std::size_t end = path.find('/', pos);
    if (end == path.npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    const bool followed = end < path.size();
    if (pos == 0 || pos >= 2) {
      if (auto it = by_literal_.find(element); it != by_literal_.end()) {
        best = best_in(it->second, best, element, followed);
      }
      if (const std::size_t dot = element.rfind('.'); dot != element.npos) {
        if (auto it = by_extension_.find(element.substr(dot + 1)); it != by_extension_.end()) {
          best = best_in(it->second, best, element, followed);
        }
      }
      if (!element.empty()) {
        best = best_in(by_first_byte_[static_cast<unsigned char>(element[0])], best, element,
                       followed);
      }
      best = best_in(other_elements_, best, element, followed);
    }
    if (!followed) break;
    pos = end + 1;
  }
  for (const std::uint32_t k : whole_path_) {
    if (static_cast<int>(k) <= best) break;
    if (patterns_[k].matches(path)) {
      best = static_cast<int>(k);
      break;
    }
  }
  return best >= 0 && !patterns_[static_cast<std::size_t>(best)].negated;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", start);
    if (end == text.npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return lines;
}

}  // namespace gitignore
