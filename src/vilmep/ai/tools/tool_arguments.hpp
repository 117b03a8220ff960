// Reading the argument object of an agent tool call: which parameter names a tool accepts, and
// their values as C++ types.
//
//   check_tool_arguments(arguments, "view_file", {"filepath"}, {"start_line", "end_line"});
//   std::string path = text_argument(arguments, "filepath");
//   std::int64_t start = integer_argument(arguments, "start_line").value_or(1);
//
// A call that lacks a required parameter, names one the tool does not have, or gives a value of
// the wrong kind is an argument error: std::invalid_argument, naming the tool or the parameter,
// which the tool loop passes on to its caller. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument when `arguments` is not an object, lacks one of `required` or
// holds a name that is in neither list.
void check_tool_arguments(const json::Json& arguments, std::string_view tool,
                          std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional = {});

// The text value of `name`. Throws std::invalid_argument when it is missing or not text.
std::string text_argument(const json::Json& arguments, std::string_view name);

// The whole-number value of `name` (a number without a fractional part), or none when the
// argument is absent or null. Throws std::invalid_argument for any other value.
std::optional<std::int64_t> integer_argument(const json::Json& arguments, std::string_view name);

// The value as the tool-call log writes it: text as it is, anything else as JSON.
std::string plain_argument_text(const json::Json& value);

}  // namespace vilmep::ai::tools
