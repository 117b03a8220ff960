// The text a model receives for an MCP tool call result: the result's text blocks in order,
// labelled when the server flagged an error, or one fixed sentence naming server and tool when
// the result carries no usable text.
//
//   tool_result_text(result, "fs", "read");
//     // "a\nb"; or "MCP server reported an error for tool 'read' on server 'fs': a"
//     // or "MCP tool 'read' on server 'fs' returned no text content; ..."
//
// The block texts pass unchanged (the model reads them as they are); only the server and tool
// names in labels are redacted. Never throws for a result made of JSON values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::ai::mcp_bridge {

// The whole conversion of a `call_tool` result (null counts as a result without content).
std::string tool_result_text(const json::Json& result, std::string_view server_name,
                             std::string_view tool_name);

// The texts of the blocks of type "text", in order, and whether a text block had no text.
std::pair<std::vector<std::string>, bool> extract_text_blocks(const json::Json& content);

// The kept texts joined by line breaks and labelled, plus the omitted-block notice when
// `malformed_text` is set.
std::string format_text_blocks(const std::vector<std::string>& text_blocks, bool malformed_text,
                               std::string_view server_name, std::string_view tool_name,
                               bool is_error);

// `text` labelled: as the server's error, as a "returned ..." sentence, or unchanged.
std::string format_result_message(std::string_view text, std::string_view server_name,
                                  std::string_view tool_name, bool is_error);

}  // namespace vilmep::ai::mcp_bridge
