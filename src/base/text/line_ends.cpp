#include "base/text/line_ends.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "base/text/newlines.hpp"
#include "base/text/sequence_matcher.hpp"

namespace text {
namespace {

constexpr std::string_view kLf = "\n";
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kCr = "\r";

// A line without its end, and its end ("" for a last line that has none).
struct Line {
  std::string_view text;
  std::string_view end;
};

// The lines of `s` with universal line ends.
std::vector<Line> split_lines(std::string_view s) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t stop = s.find_first_of("\r\n", start);
    if (stop == std::string_view::npos) {
      lines.push_back({s.substr(start), {}});
      break;
    }
    const std::size_t length =
        s[stop] == '\r' && stop + 1 < s.size() && s[stop + 1] == '\n' ? 2 : 1;
    lines.push_back({s.substr(start, stop - start), s.substr(stop, length)});
    start = stop + length;
  }
  return lines;
}

// The most common end of some lines (LF, then CR LF on a tie; LF when they have none), and
// whether every end they have is that one.
struct Ends {
  std::string_view common = kLf;
  bool uniform = true;
};

Ends ends_of(const std::vector<Line>& lines) {
  std::array<std::size_t, 3> counts{};  // LF, CR LF, CR
  constexpr std::array<std::string_view, 3> kinds = {kLf, kCrLf, kCr};
  for (const Line& line : lines) {
    for (std::size_t k = 0; k < kinds.size(); ++k)
      if (line.end == kinds[k]) ++counts[k];
  }
  Ends ends;
  std::size_t best = 0;
  std::size_t kinds_seen = 0;
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    if (counts[k] == 0) continue;
    ++kinds_seen;
    if (counts[k] > best) {
      best = counts[k];
      ends.common = kinds[k];
    }
  }
  ends.uniform = kinds_seen <= 1;
  return ends;
}

std::vector<std::string> texts(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i)
    out.emplace_back(lines[i].text);
  return out;
}

// For each line of `edited`, the line of `original` it is, or that it took the place of (the
// lines of a replaced run paired in order), as the matching pairs them.
std::vector<std::optional<std::size_t>> match_lines(const std::vector<Line>& original,
                                                    const std::vector<Line>& edited) {
  std::vector<std::optional<std::size_t>> match(edited.size());
  const std::size_t na = original.size();
  const std::size_t nb = edited.size();
  std::size_t head = 0;
  while (head < na && head < nb && original[head].text == edited[head].text) {
    match[head] = head;
    ++head;
  }
  std::size_t tail = 0;
  while (tail < na - head && tail < nb - head &&
         original[na - 1 - tail].text == edited[nb - 1 - tail].text) {
    match[nb - 1 - tail] = na - 1 - tail;
    ++tail;
  }
  const SequenceMatcher middle(texts(original, head, na - tail), texts(edited, head, nb - tail));
  for (const Opcode& op : middle.get_opcodes()) {
    if (op.tag != OpTag::kEqual && op.tag != OpTag::kReplace) continue;
    const std::size_t paired = std::min(op.a_end - op.a_start, op.b_end - op.b_start);
    for (std::size_t k = 0; k < paired; ++k)
      match[head + op.b_start + k] = head + op.a_start + k;
  }
  return match;
}

}  // namespace

std::string with_line_ends_of(std::string_view original, std::string_view edited) {
  std::string text = translate_newlines(edited);
  if (original.find('\r') == std::string_view::npos) return text;
  const std::vector<Line> before = split_lines(original);
  const std::vector<Line> after = split_lines(text);
  const Ends ends = ends_of(before);
  std::vector<std::optional<std::size_t>> match;
  if (!ends.uniform) match = match_lines(before, after);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < after.size(); ++i) {
    out.append(after[i].text);
    if (after[i].end.empty()) continue;
    const bool kept = !match.empty() && match[i] && !before[*match[i]].end.empty();
    out.append(kept ? before[*match[i]].end : ends.common);
  }
  return out;
}

}  // namespace text
