#include "vilmep/ai/tools/pattern_substitute.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/log/logging.hpp"
#include "base/text/py_regex.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"

namespace vilmep::ai::tools {

namespace {

struct Compiled {
  std::optional<text::PyRegex> regex;
  std::optional<text::PyTemplate> replacement;
  std::string error;  // set when the pattern or the template is invalid
};

Compiled compile(const std::string& pattern, const std::string& replacement) {
  Compiled out;
  try {
    out.regex.emplace(pattern);
    out.replacement.emplace(replacement, *out.regex);
  } catch (const text::PyRegexError& error) {
    out.error = error.what();
  }
  return out;
}

file_edit::EditOutcome substitute(const json::Json& arguments, const std::string& old_content) {
  const std::string filepath = file_edit::plain_text(arguments, "filepath");
  const Compiled compiled = compile(file_edit::text_argument(arguments, "regex_pattern"),
                                    file_edit::text_argument(arguments, "replace_string"));
  if (!compiled.error.empty())
    return {"Error: Invalid regular expression pattern: " + compiled.error};
  text::SubnResult result;
  try {
    result = text::subn(*compiled.regex, *compiled.replacement, old_content,
                        file_edit::kMaxEditFileBytes);
  } catch (const text::ResultTooLargeError&) {
    return {file_edit::too_large_answer(filepath, /*result=*/true)};
  }
  if (result.count == 0) {
    return {fmt::format("No occurrences of the pattern were found in '{}'. No changes made.",
                        filepath)};
  }
  return {fmt::format("Successfully performed {} replacements in '{}'.", result.count, filepath),
          std::move(result.text)};
}

}  // namespace

std::string pattern_substitute(const json::Json& arguments) {
  file_edit::check_arguments(arguments, "pattern_substitute",
                             {"filepath", "regex_pattern", "replace_string"});
  logging::get_logger().info("[TOOL] pattern_substitute('{}', '{}', '{}')",
                             file_edit::plain_text(arguments, "filepath"),
                             file_edit::plain_text(arguments, "regex_pattern"),
                             file_edit::plain_text(arguments, "replace_string"));
  return file_edit::run_file_edit(
      arguments, "pattern_substitute", "find and replace",
      [&](const std::string& old_content) { return substitute(arguments, old_content); });
}

Tool pattern_substitute_tool() {
  return Tool{"pattern_substitute",
              SyncToolFunction([](const json::Json& arguments, const RequestContext&) {
                return pattern_substitute(arguments);
              })};
}

}  // namespace vilmep::ai::tools
