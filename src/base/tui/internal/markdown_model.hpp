// Internal to the Markdown renderer: the blocks a document becomes, between parsing
// (markdown_parse.cpp) and laying out (markdown.cpp). Do not include elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/tui/styled_text.hpp"

namespace tui::internal {

enum class MdKind { kParagraph, kHeading, kCode, kRule, kTable };
enum class MdAlign { kLeft, kCenter, kRight };

struct MdBlock {
  MdKind kind = MdKind::kParagraph;
  int level = 0;                        // heading level, 1..6
  Text text;                            // paragraph and heading content
  std::vector<std::string> code_lines;  // code block lines
  std::vector<std::vector<Text>> rows;  // table rows, the first one the header
  std::vector<MdAlign> aligns;          // table column alignment
  Text first_prefix;                    // drawn before the block's first row (list markers, quotes)
  Text rest_prefix;                     // drawn before its other rows
  bool gap_before = false;              // a blank row before the block
  Text gap_prefix;                      // what that blank row shows (quote bars)
};

std::vector<MdBlock> parse_markdown(std::string_view markdown);
std::vector<Line> layout_markdown(const std::vector<MdBlock>& blocks, Columns width);

}  // namespace tui::internal
