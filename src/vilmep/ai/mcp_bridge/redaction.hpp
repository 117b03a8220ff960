// Hiding secrets in what the MCP bridge shows or logs about a tool call: the approval prompt,
// the call log record, diagnostics and result labels. The arguments sent to the server are never
// touched; only copies meant for people are redacted.
//
//   Json shown = sanitize_invocation_value(arguments);   // "api_key": "[REDACTED]", ...
//   std::string line = sanitize_secret_text("Authorization: Bearer abc");
//
// "[REDACTED]" replaces every hidden value. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace vilmep::ai::mcp_bridge {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Nesting deeper than this is hidden whole, so that a hostile argument cannot exhaust the stack.
inline constexpr int kMaxRedactionDepth = 100;

// Whether an argument name looks like it holds a credential (token, secret, password,
// credential, authorization, api key, access key; any letter case, anywhere in the name).
bool is_sensitive_argument_key(std::string_view key);

// A redacted copy of `value`: the whole value of an entry whose name looks sensitive becomes
// "[REDACTED]", every text passes through sanitize_secret_text, other values stay. `key` is the
// name the value stands under ("" at the top level and for list items).
json::Json sanitize_invocation_value(const json::Json& value, std::string_view key = "");

// `value` with bearer and basic credentials, passwords in URLs, credential assignments and
// query values, well-known service keys and JSON Web Tokens replaced, in that order.
std::string sanitize_secret_text(std::string_view value);

}  // namespace vilmep::ai::mcp_bridge
