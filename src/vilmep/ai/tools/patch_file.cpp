#include "vilmep/ai/tools/patch_file.hpp"

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"

namespace vilmep::ai::tools {

namespace {

// str.count: non-overlapping, left to right; an empty needle occurs before every code point
// and at the end.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return text::cp_length(haystack) + 1;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// A count given as anything but a number (or a boolean, which Python compares as 0 and 1) is
// refused rather than reported as a mismatch: "1" as text would read as "set to 1".
void check_expected_type(const json::Json& expected) {
  if (expected.is_null() || expected.is_number() || expected.is_boolean()) return;
  const char* kind = expected.is_string() ? "text" : expected.is_array() ? "a list" : "an object";
  throw std::invalid_argument(
      fmt::format("argument 'expected_replacements' must be an integer, not {}", kind));
}

// Whether a JSON number (or boolean) equals `count`.
bool equals_count(const json::Json& expected, std::size_t count) {
  if (expected.is_boolean()) return (expected.get<bool>() ? 1U : 0U) == count;
  if (expected.is_number_unsigned()) return expected.get<std::uint64_t>() == count;
  if (expected.is_number_integer()) {
    const std::int64_t n = expected.get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == count;
  }
  if (expected.is_number_float()) return expected.get<double>() == static_cast<double>(count);
  return false;
}

// Whether `size` bytes with `count` non-overlapping pieces of `from` bytes replaced by `to`
// bytes each stay within kMaxEditFileBytes.
bool result_fits(std::size_t size, std::size_t count, std::size_t from, std::size_t to) {
  constexpr std::size_t limit = file_edit::kMaxEditFileBytes;
  if (to <= from) return size - count * (from - to) <= limit;
  return size <= limit && count <= (limit - size) / (to - from);
}

file_edit::EditOutcome plan_edit(const json::Json& arguments, const std::string& old_content) {
  const std::string filepath = file_edit::plain_text(arguments, "filepath");
  const std::string& old_string = file_edit::text_argument(arguments, "old_string");
  const std::string& new_string = file_edit::text_argument(arguments, "new_string");
  const json::Json expected = arguments.value("expected_replacements", json::Json());
  check_expected_type(expected);
  const std::size_t count = count_occurrences(old_content, old_string);
  const std::string not_found =
      fmt::format("Error: `old_string` not found in '{}'. No changes made.", filepath);
  if (expected.is_null()) {
    if (count == 0) return {not_found};
    if (count > 1) {
      return {fmt::format(
          "Error: Found {} occurrences of `old_string` in '{}', but expected 1. Please provide a "
          "more specific `old_string` to ensure a unique match, or specify "
          "`expected_replacements`.",
          count, filepath)};
    }
  } else if (!equals_count(expected, count)) {
    return {fmt::format(
        "Error: Found {} occurrences of `old_string` in '{}', but `expected_replacements` was set "
        "to {}. No changes made.",
        count, filepath, file_edit::plain_text(arguments, "expected_replacements"))};
  } else if (count == 0) {
    return {not_found};
  }
  if (!result_fits(old_content.size(), count, old_string.size(), new_string.size())) {
    return {file_edit::too_large_answer(filepath, /*result=*/true)};
  }
  return {fmt::format("Successfully performed {} replacements in '{}'.", count, filepath),
          text::replace(old_content, old_string, new_string)};
}

}  // namespace

std::string patch_file(const json::Json& arguments) {
  file_edit::check_arguments(arguments, "patch_file", {"filepath", "old_string", "new_string"},
                             {"expected_replacements"});
  logging::get_logger().info("[TOOL] patch_file('{}')",
                             file_edit::plain_text(arguments, "filepath"));
  return file_edit::run_file_edit(
      arguments, "patch_file", "patch_file",
      [&](const std::string& old_content) { return plan_edit(arguments, old_content); });
}

Tool patch_file_tool() {
  return Tool{"patch_file",
              SyncToolFunction([](const json::Json& arguments, const RequestContext&) {
                return patch_file(arguments);
              })};
}

}  // namespace vilmep::ai::tools
