/*
 * Checks the shape of a tool call's argument object, then reads single values from it with type
 * checks. Presence and type are separate matters: check_tool_arguments accepts a required name
 * that holds null, which text_argument then rejects.
 */
#include "vilmep/ai/tools/tool_arguments.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vilmep::ai::tools {

namespace {

bool listed(std::initializer_list<std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void check_tool_arguments(const json::Json& arguments, std::string_view tool,
                          std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) {
  if (!arguments.is_object()) {
    throw std::invalid_argument(std::string(tool) + " takes named arguments");
  }
  for (std::string_view name : required) {
    if (!arguments.contains(name)) {
      throw std::invalid_argument(std::string(tool) + " is missing the required argument '" +
                                  std::string(name) + "'");
    }
  }
  // One stray name is enough to fail the call, so a misspelt optional argument is reported rather
  // than silently replaced by its default.
  for (const auto& [name, value] : arguments.items()) {
    if (!listed(required, name) && !listed(optional, name)) {
      throw std::invalid_argument(std::string(tool) + " got an unexpected argument '" + name + "'");
    }
  }
}

std::string text_argument(const json::Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || !it->is_string()) {
    throw std::invalid_argument("argument '" + std::string(name) + "' must be text");
  }
  return it->get<std::string>();
}

std::optional<std::int64_t> integer_argument(const json::Json& arguments, std::string_view name) {
  const auto it = arguments.find(name);
  if (it == arguments.end() || it->is_null()) return std::nullopt;
  // Values stored as unsigned count as integers too, so those above 9223372036854775807 are kept
  // from the conversion; they are not floats either and end at the throw.
  if (it->is_number_integer() &&
      !(it->is_number_unsigned() &&
        it->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
    return it->get<std::int64_t>();
  }
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // 3.0 gives 3, while 3.5 and 1e19 reach the throw. The 9.0e18 limit stays below 2^63 (about
    // 9.22e18), from which on the cast would be undefined.
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e18) {
      return static_cast<std::int64_t>(value);
    }
  }
  throw std::invalid_argument("argument '" + std::string(name) + "' must be a whole number");
}

std::string plain_argument_text(const json::Json& value) {
  return value.is_string() ? value.get<std::string>() : json::dumps_line(value, false);
}

}  // namespace vilmep::ai::tools
