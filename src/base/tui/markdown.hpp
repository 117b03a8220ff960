// Markdown rendered as styled text for the terminal, on cmark-gfm (CommonMark with GitHub's
// tables, strikethrough and autolinks).
//
//   log.write(tui::render_markdown("# Plan\n\n- **read** the `code`\n- test it"));
//
// The result lays itself out at whatever width it is shown at: paragraphs wrap, rules and
// headings span the width, tables fit their columns into it (a column is narrowed to no less
// than 6 columns or its widest text; when even that is too wide, the table shows one record
// after another, a "Header: value" row per cell, the records apart by a thin rule). Looks:
// headings centred (level 1 bold in a heavy frame, 2 bold underlined, 3 bold, 4 bold dim, 5
// underlined, 6 italic);
// emphasis italic, strong bold, strikethrough struck; code spans bold cyan on black; fenced and
// indented code on a dark band (#272822), wrapped; bullets "•" and numbers in bold yellow with
// hanging indents; block quotes magenta behind "▌ "; rules a yellow line; tables with a bold
// header under a heavy rule. Links show their text in bright blue followed by the address in
// parentheses (no terminal hyperlink: addresses in documents are not ours to make clickable).
// Control sequences in the source are removed like in any Text. Nesting deeper than 32 levels
// is drawn without further indentation. Parsing happens once, in render_markdown.
#pragma once

#include <memory>
#include <string_view>

#include "base/tui/styled_text.hpp"

namespace tui {

std::shared_ptr<const Renderable> render_markdown(std::string_view markdown);

}  // namespace tui
