#include "base/gitignore/internal/pattern.hpp"

#include <string>

#include "base/gitignore/internal/utf8.hpp"
#include "base/text/pystr.hpp"

namespace gitignore::internal {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// Python's str.strip() (or lstrip() with `keep_right`), on a view of the line.
std::string_view strip(std::string_view s, bool keep_right) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const CodePoint cp = decode_utf8(s, begin);
    if (!text::is_space(cp.value)) break;
    begin += cp.size;
  }
  if (keep_right) return s.substr(begin);
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const CodePoint cp = decode_utf8(s, i);
    i += cp.size;
    if (!text::is_space(cp.value)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string_view drop_terminator(std::string_view line) {
  if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
  if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(0, line.size() - 1);
  return line;
}

// An escaped slash between two characters ("a\/b") is a plain separator. Elsewhere it stays,
// and the lone backslash left at the end of an element makes the line match nothing.
std::string unescape_inner_slashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i > 0 && i + 2 < text.size() && text[i + 1] == '/') {
      out += '/';
      ++i;
      continue;
    }
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size()) out += text[++i];
  }
  return out;
}

std::vector<std::string_view> split_segments(std::string_view text) {
  std::vector<std::string_view> segments;
  for (;;) {
    const std::size_t slash = text.find('/');
    segments.push_back(text.substr(0, slash));
    if (slash == kNone) return segments;
    text.remove_prefix(slash + 1);
  }
}

// Matches one chunk from `pos`; answers where it ends, or kNone.
std::size_t match_chunk(const std::vector<Unit>& units, std::string_view path, std::size_t pos) {
  for (const Unit& unit : units) {
    if (unit.after_slash) {
      if (pos >= path.size() || path[pos] != '/') return kNone;
      ++pos;
    }
    std::size_t end = path.find('/', pos);
    if (end == kNone) end = path.size();
    if (!unit.glob.matches(path.substr(pos, end - pos))) return kNone;
    pos = end;
  }
  return pos;
}

// The next position after `pos` where a chunk may start: for the first chunk of an any-depth
// pattern, just after a "/" that follows at least one character; for a chunk after an inner
// "**", at a "/" that ends at least one more element.
std::size_t next_start(std::string_view path, std::size_t pos, bool first_chunk,
                       std::size_t previous_end) {
  if (first_chunk) {
    const std::size_t slash = path.find('/', pos == 0 ? 1 : pos);
    return slash == kNone ? kNone : slash + 1;
  }
  if (previous_end >= path.size() || path[previous_end] != '/') return kNone;
  return path.find('/', std::max(pos + 1, previous_end + 2));
}

}  // namespace

std::optional<Pattern> parse_line(std::string_view line, bool exact) {
  std::string_view text = line;
  if (!exact) {
    line = drop_terminator(line);
    text = strip(line, /*keep_right=*/line.ends_with("\\ "));
  }
  if (text.empty() || text.starts_with('#') || text == "/") return std::nullopt;

  Pattern pattern;
  if (text.starts_with('!')) {
    pattern.negated = true;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;  // "!" alone
  }
  const std::string unescaped = unescape_inner_slashes(text);
  std::vector<std::string_view> segments = split_segments(unescaped);
  for (std::string_view& segment : segments) {
    // A longer run of stars alone between slashes is read as "**" too ("***/x" is "**/x").
    if (segment.size() > 2 && segment.find_first_not_of('*') == kNone) segment = "**";
  }
  for (std::size_t i = segments.size() - 1; i > 0; --i) {
    if (segments[i - 1] == "**" && segments[i] == "**") segments.erase(segments.begin() + i);
  }
  const bool nested = segments.size() == 2 && segments[0] == "**" && segments[1].empty();
  pattern.dir_only = segments.size() > 1 && segments.back().empty();
  // "bar/**/" names the folders below bar, at any depth: "bar/**/*/".
  if (segments.size() > 2 && segments.back().empty() && segments[segments.size() - 2] == "**")
    segments.insert(segments.end() - 1, "*");
  if (segments[0].empty()) {
    segments.erase(segments.begin());
  } else if (segments.size() == 1 || (segments.size() == 2 && segments[1].empty())) {
    if (segments[0] != "**") segments.insert(segments.begin(), "**");
  }
  if (segments.empty()) return std::nullopt;
  if (segments.size() > 1 && segments.back().empty()) segments.back() = "**";
  if (nested) {
    pattern.special = Pattern::Special::kNested;
    return pattern;
  }

  pattern.chunks.emplace_back();
  bool after_slash = false;
  const std::size_t last = segments.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    const std::string_view segment = segments[i];
    if (segment == "**") {
      if (i == 0 && i == last) {
        pattern.special = Pattern::Special::kEverything;
      } else if (i == 0) {
        pattern.any_depth = true;
      } else if (i == last) {
        pattern.below_required = true;
      } else {
        pattern.chunks.emplace_back();
        after_slash = true;
      }
      continue;
    }
    std::optional<Glob> glob = segment == "*" ? Glob::any_non_empty() : Glob::compile(segment);
    if (!glob) return std::nullopt;  // a lone trailing backslash: git never matches the line
    pattern.chunks.back().push_back({after_slash, std::move(*glob)});
    after_slash = true;
  }
  for (const auto& chunk : pattern.chunks)
    pattern.min_elements += chunk.size();
  const bool open_below = pattern.below_required && !pattern.dir_only;
  if (open_below) ++pattern.min_elements;
  pattern.fixed_elements = pattern.chunks.size() == 1 && !pattern.any_depth && !open_below;
  return pattern;
}

// The chunks are placed from left to right, each at the first position where it matches: a
// later position could only narrow where the next chunk may go, since an inner "**" takes
// any run of elements. Only the last chunk tries further positions, for its tail. Exact for
// paths without empty elements ("a//b"), which callers never pass.
bool Pattern::matches(std::string_view path, bool exact) const {
  const bool is_folder = !path.empty() && path.back() == '/';
  switch (special) {
    case Special::kEverything:
      return !path.empty() && path[0] != '/';
    case Special::kNested:
      if (exact) return is_folder && path.size() > 1;
      return path.size() > 1 && path.find('/', 1) != kNone;
    case Special::kNone:
      break;
  }
  // Where an exact match of the whole path ends: before a folder's trailing "/".
  const std::size_t content_end = is_folder ? path.size() - 1 : path.size();
  std::size_t previous_end = 0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const bool first = c == 0;
    const bool last = c + 1 == chunks.size();
    const bool anchored = first && !any_depth;
    bool placed = false;
    for (std::size_t start = previous_end; start != kNone;
         start = anchored ? kNone : next_start(path, start, first, previous_end)) {
      const std::size_t end = match_chunk(chunks[c], path, start);
      if (end == kNone) continue;
      if (last) {
        const bool slash_follows = end < path.size() && path[end] == '/';
        if (!exact) {
          if (!below_required || slash_follows) return true;
        } else if (below_required && !dir_only) {
          if (slash_follows && end < content_end) return true;  // something below
        } else if (end == content_end && (!dir_only || is_folder)) {
          return true;
        }
        continue;
      }
      previous_end = end;
      placed = true;
      break;
    }
    if (!placed) return false;
  }
  return false;
}

const Glob* Pattern::element_glob() const {
  if (special != Special::kNone || !any_depth || chunks.size() != 1 || chunks[0].size() != 1 ||
      (below_required && !dir_only)) {
    return nullptr;
  }
  return &chunks[0][0].glob;
}

std::string_view Pattern::required_element() const {
  std::string_view longest;
  if (special != Special::kNone) return longest;
  for (const auto& chunk : chunks) {
    for (const Unit& unit : chunk) {
      if (unit.glob.is_literal() && unit.glob.literal().size() > longest.size()) {
        longest = unit.glob.literal();
      }
    }
  }
  return longest;
}

}  // namespace gitignore::internal
