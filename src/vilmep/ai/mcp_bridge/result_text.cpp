/*
 * Builds the text that stands for a tool result. tool_result_text first settles the cases without
 * a usable content list, then lets extract_text_blocks gather the texts and format_text_blocks
 * join them. The fixed sentences and the joined texts alike go through format_result_message,
 * which puts on the labels.
 */
#include "vilmep/ai/mcp_bridge/result_text.hpp"

#include <fmt/format.h>

#include "vilmep/ai/mcp_bridge/redaction.hpp"
#include "vilmep/ai/mcp_bridge/registry.hpp"

namespace vilmep::ai::mcp_bridge {

std::pair<std::vector<std::string>, bool> extract_text_blocks(const json::Json& content) {
  std::vector<std::string> texts;
  bool malformed = false;
  for (const json::Json& block : content) {
    // A block that is not an object has a null type here, so it is skipped like an image block and
    // does not count as malformed.
    const json::Json type = field(block, "type");
    if (!type.is_string() || type.get_ref<const std::string&>() != "text") continue;
    const json::Json text = field(block, "text");
    if (text.is_string()) {
      texts.push_back(text.get<std::string>());
    } else {
      malformed = true;
    }
  }
  return {std::move(texts), malformed};
}

std::string format_result_message(std::string_view text, std::string_view server_name,
                                  std::string_view tool_name, bool is_error) {
  const std::string server = sanitize_secret_text(server_name);
  const std::string tool = sanitize_secret_text(tool_name);
  // Tested first, so on an error even a fixed sentence takes the error label: "MCP server reported
  // an error for tool 'read' on server 'fs': returned malformed text content".
  if (is_error) {
    return fmt::format("MCP server reported an error for tool '{}' on server '{}': {}", tool,
                       server, text);
  }
  if (text.starts_with("returned ")) {
    return fmt::format("MCP tool '{}' on server '{}' {}.", tool, server, text);
  }
  return std::string(text);
}

std::string format_text_blocks(const std::vector<std::string>& text_blocks, bool malformed_text,
                               std::string_view server_name, std::string_view tool_name,
                               bool is_error) {
  std::string text = format_result_message(fmt::format("{}", fmt::join(text_blocks, "\n")),
                                           server_name, tool_name, is_error);
  // The notice gets its own line and label. Texts "a" and "b" give "a", "b" and "MCP tool 'read'
  // on server 'fs' returned malformed text content; malformed block was omitted."
  if (malformed_text) {
    text += '\n';
    text += format_result_message("returned malformed text content; malformed block was omitted",
                                  server_name, tool_name, is_error);
  }
  return text;
}

std::string tool_result_text(const json::Json& result, std::string_view server_name,
                             std::string_view tool_name) {
  const json::Json content = field(result, "content");
  const bool is_error =
      json::is_truthy(field(result, "isError")) || json::is_truthy(field(result, "is_error"));
  auto label = [&](std::string_view text) {
    return format_result_message(text, server_name, tool_name, is_error);
  };
  if (content.is_null()) return label("returned no text content; result content is unavailable");
  if (!content.is_array()) {
    return label("returned malformed content; expected a list of content blocks");
  }
  auto [texts, malformed] = extract_text_blocks(content);
  // Counts blocks, not characters: a single block with empty text gives an empty result, not a
  // fixed sentence.
  if (!texts.empty()) {
    return format_text_blocks(texts, malformed, server_name, tool_name, is_error);
  }
  if (malformed) return label("returned malformed text content");
  return label("returned no text content (non-text and structured content is unsupported)");
}

}  // namespace vilmep::ai::mcp_bridge
