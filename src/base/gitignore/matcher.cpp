#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/gitignore/gitignore.hpp"
#include "base/gitignore/internal/pattern.hpp"

namespace gitignore {

using internal::Glob;
using internal::Pattern;

namespace {

// Texts to pattern numbers (and to a bit mask of whole-path patterns that need the text as an
// element), with a bit table (first byte, length) that turns most texts away before they are
// hashed.
struct IndexEntry {
  std::vector<std::uint32_t> patterns;
  std::uint64_t whole_path_bits = 0;
};

class TextIndex {
 public:
  IndexEntry& add(std::string_view key) {
    filter_[first_byte(key)] |= length_bit(key);
    return map_[std::string(key)];
  }

  [[nodiscard]] const IndexEntry* find(std::string_view key) const {
    if ((filter_[first_byte(key)] & length_bit(key)) == 0) return nullptr;
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      std::uint64_t h = 0xCBF29CE484222325ull ^ s.size();  // FNV-1a
      for (const char c : s)
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
      return h ^ (h >> 29);
    }
  };
  static std::size_t first_byte(std::string_view key) {
    return key.empty() ? 0 : static_cast<unsigned char>(key[0]);
  }
  static std::uint64_t length_bit(std::string_view key) {
    return std::uint64_t{1} << std::min<std::size_t>(key.size(), 63);
  }

  std::unordered_map<std::string, IndexEntry, Hash, std::equal_to<>> map_;
  std::array<std::uint64_t, 256> filter_{};
};

// ASCII letters in lower case, as git folds names under core.ignorecase.
char fold_byte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A pattern line folded: its letters in lower case, a class name left as it is, and the upper
// and lower classes widened to every letter (git's case-folding match takes either case).
std::string fold_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "[:") == 0) {
      const std::size_t close = line.find(":]", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = line.substr(i + 2, close - i - 2);
        if (name == "upper" || name == "lower") name = "alpha";
        out += "[:";
        out += name;
        out += ":]";
        i = close + 1;
        continue;
      }
    }
    out += fold_byte(line[i]);
  }
  return out;
}

// git's trailing-space rule: the run of spaces that ends the line goes, unless escaped; a
// backslash escapes the byte after it (a lone one at the end keeps the line as it is).
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
      continue;
    }
    if (line[i] == '\\' && ++i == line.size()) return line;
    cut = std::string_view::npos;
  }
  return line.substr(0, cut);
}

}  // namespace

// The patterns, and an index of those that test one element at any depth (most lines of a
// real ignore file: "node_modules/", "*.log"), so that a path meets only the few that can
// match it. Every list holds pattern numbers from the last line to the first: the first hit
// in a list is that list's best. Of the other patterns, the first 64 that need a fixed
// element are tried only on paths that hold it.
class Matcher::Compiled {
 public:
  Compiled(const std::vector<std::string>& lines, Reading reading)
      : ignore_case_(reading.ignore_case) {
    for (const std::string& line : lines) {
      const std::optional<Pattern> pattern =
          internal::parse_line(ignore_case_ ? fold_line(line) : line, reading.exact_lines);
      if (pattern) {
        patterns_.push_back(std::move(*pattern));
      }
    }
    globs_.resize(patterns_.size());
    for (std::size_t k = patterns_.size(); k-- > 0;)
      index(static_cast<std::uint32_t>(k));
  }

  [[nodiscard]] bool empty() const { return patterns_.empty(); }

  [[nodiscard]] bool matches(std::string_view path) const {
    std::string folded;
    const int best = best_pattern(fold(path, folded));
    return best >= 0 && !patterns_[static_cast<std::size_t>(best)].negated;
  }

  [[nodiscard]] std::optional<bool> decision(std::string_view path) const {
    std::string folded;
    const int best = best_pattern(fold(path, folded));
    if (best < 0) return std::nullopt;
    return !patterns_[static_cast<std::size_t>(best)].negated;
  }

  [[nodiscard]] std::optional<bool> walk_decision(std::string_view path, std::size_t elements,
                                                  WalkCost* cost) const {
    std::string folded;
    const int best = best_in_walk(fold(path, folded), elements, cost);
    if (best < 0) return std::nullopt;
    return !patterns_[static_cast<std::size_t>(best)].negated;
  }

 private:
  // `path` as the patterns compare it: in lower case (in `buffer`) when case is ignored.
  [[nodiscard]] std::string_view fold(std::string_view path, std::string& buffer) const {
    if (!ignore_case_) return path;
    buffer.resize(path.size());
    std::transform(path.begin(), path.end(), buffer.begin(), fold_byte);
    return buffer;
  }

  // The exact reading: the element patterns meet the last name only, the other patterns the
  // whole path, each only when the path has as many names as it can match.
  [[nodiscard]] int best_in_walk(std::string_view path, std::size_t elements,
                                 WalkCost* cost) const {
    std::string_view last = path;
    const bool folder = last.ends_with('/');
    if (folder) last.remove_suffix(1);
    last.remove_prefix(last.rfind('/') == last.npos ? 0 : last.rfind('/') + 1);
    if (cost != nullptr) ++cost->names_judged;
    int best = best_for_element(last, by_literal_.find(last), folder, -1);
    for (const std::uint32_t k : whole_path_) {
      if (static_cast<int>(k) <= best) break;
      const Pattern& pattern = patterns_[k];
      if (pattern.special == Pattern::Special::kNone &&
          (elements < pattern.min_elements ||
           (pattern.fixed_elements && elements != pattern.min_elements)))
        continue;
      if (cost != nullptr) ++cost->paths_matched;
      if (pattern.matches(path, /*exact=*/true)) {
        best = static_cast<int>(k);
        break;
      }
    }
    return best;
  }

  // The number of the last pattern that matches the path; -1 when none does.
  [[nodiscard]] int best_pattern(std::string_view path) const {
    if (path.starts_with('/')) {
      path.remove_prefix(1);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    }
    int best = -1;
    std::uint64_t present = 0;  // whole-path patterns whose fixed element the path holds
    // An element may start a match where it opens the path or follows a "/" that has at least
    // one character before it.
    for (std::size_t pos = 0;;) {
      std::size_t end = path.find('/', pos);
      if (end == path.npos) end = path.size();
      const bool followed = end < path.size();
      const std::string_view element = path.substr(pos, end - pos);
      const IndexEntry* literal = by_literal_.find(element);
      if (literal != nullptr) present |= literal->whole_path_bits;
      if (pos == 0 || pos >= 2) best = best_for_element(element, literal, followed, best);
      if (!followed) break;
      pos = end + 1;
    }
    for (std::size_t j = 0; j < whole_path_.size(); ++j) {
      const std::uint32_t k = whole_path_[j];
      if (static_cast<int>(k) <= best) break;
      if (j < 64 && ((gated_ & ~present) >> j & 1) != 0) continue;
      if (patterns_[k].matches(path)) {
        best = static_cast<int>(k);
        break;
      }
    }
    return best;
  }

  void index(std::uint32_t k) {
    const Glob* glob = patterns_[k].element_glob();
    globs_[k] = glob;
    if (glob == nullptr) {
      const std::size_t j = whole_path_.size();
      whole_path_.push_back(k);
      const std::string_view needed = patterns_[k].required_element();
      if (j < 64 && !needed.empty()) {
        by_literal_.add(needed).whole_path_bits |= std::uint64_t{1} << j;
        gated_ |= std::uint64_t{1} << j;
      }
    } else if (glob->is_literal()) {
      by_literal_.add(glob->literal()).patterns.push_back(k);
    } else if (auto suffix = glob->star_suffix(); suffix && suffix->find('.') != suffix->npos) {
      by_extension_.add(suffix->substr(suffix->rfind('.') + 1)).patterns.push_back(k);
    } else if (auto byte = glob->first_byte()) {
      by_first_byte_[*byte].push_back(k);
    } else {
      other_elements_.push_back(k);
    }
  }

  [[nodiscard]] int best_for_element(std::string_view element, const IndexEntry* literal,
                                     bool followed, int best) const {
    if (literal != nullptr) best = best_in(literal->patterns, element, followed, best);
    if (const std::size_t dot = element.rfind('.'); dot != element.npos) {
      if (const IndexEntry* entry = by_extension_.find(element.substr(dot + 1))) {
        best = best_in(entry->patterns, element, followed, best);
      }
    }
    if (!element.empty()) {
      best =
          best_in(by_first_byte_[static_cast<unsigned char>(element[0])], element, followed, best);
    }
    return best_in(other_elements_, element, followed, best);
  }

  // The first pattern of `candidates` after `best` that matches `element`; else `best`.
  [[nodiscard]] int best_in(const std::vector<std::uint32_t>& candidates, std::string_view element,
                            bool followed_by_slash, int best) const {
    for (const std::uint32_t k : candidates) {
      if (static_cast<int>(k) <= best) return best;
      if (patterns_[k].below_required && !followed_by_slash) continue;
      if (globs_[k]->matches(element)) return static_cast<int>(k);
    }
    return best;
  }

  bool ignore_case_ = false;
  std::vector<Pattern> patterns_;
  std::vector<const Glob*> globs_;  // each pattern's element glob, or null
  TextIndex by_literal_;            // the element equals a fixed text
  TextIndex by_extension_;          // "*<suffix>": keyed by the suffix's text after its last "."
  std::array<std::vector<std::uint32_t>, 256> by_first_byte_;  // other globs, literal start
  std::vector<std::uint32_t> other_elements_;                  // the remaining element globs
  std::vector<std::uint32_t> whole_path_;                      // patterns tried on the path
  std::uint64_t gated_ = 0;  // bits of whole_path_ tried only when their element is present
};

Matcher::Matcher() : Matcher(std::vector<std::string>{}) {}

Matcher::Matcher(const std::vector<std::string>& lines, Reading reading)
    : compiled_(std::make_shared<const Compiled>(lines, reading)) {}

bool Matcher::matches(std::string_view path) const {
  return compiled_->matches(path);
}

std::optional<bool> Matcher::decision(std::string_view path) const {
  return compiled_->decision(path);
}

std::optional<bool> Matcher::walk_decision(std::string_view path, std::size_t elements,
                                           WalkCost* cost) const {
  return compiled_->walk_decision(path, elements, cost);
}

bool Matcher::empty() const {
  return compiled_->empty();
}

std::vector<std::string> pattern_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return split_lines(text);
}

std::vector<std::string> git_pattern_lines(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = line.substr(0, line.find('\0'));
    lines.emplace_back(trim_trailing_spaces(line));
  }
  return lines;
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
