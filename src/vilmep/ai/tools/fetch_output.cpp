// The output side of the `fetch_url` tool: windows, notes and the answer layout.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "base/text/pynum.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/fetch_url.hpp"

namespace vilmep::ai::tools {

namespace {

// Values too large for the type saturate here instead of wrapping.
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

// int(value) as Python gives it for the values a model can send; std::invalid_argument else.
std::int64_t integer_value(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Tested before the signed case because is_number_integer also holds for unsigned values, and a
  // large one would turn negative there. For example, 2^63 becomes kLargest.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kLargest) ? kLargest : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    // Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. Infinity and NaN survive trunc and are
    // refused next.
    double d = std::trunc(value.get<double>());
    if (!std::isfinite(d)) throw std::invalid_argument("a window position must be finite");
    // This bound lies just below 2^63, so the cast further down stays within the range of the
    // type.
    if (d >= 9.2e18) return kLargest;
    if (d <= -9.2e18) return -kLargest;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    // Text that does not parse falls through to the final throw, as null, arrays and objects do.
    if (std::optional<std::int64_t> n = text::parse_int(value.get_ref<const std::string&>())) {
      return *n;
    }
  }
  throw std::invalid_argument("a window position must be an integer");
}

// The position a window argument asks for: 0 when it is not set, never negative.
std::int64_t position(const json::Json& value) {
  // Unset values stop here, since integer_value would throw for null.
  if (!json::is_truthy(value)) return 0;
  std::int64_t n = integer_value(value);
  return n < 0 ? 0 : n;
}

}  // namespace

std::string slice_content(std::string_view content, const json::Json& start_index,
                          const json::Json& num_chars) {
  std::int64_t start = position(start_index);
  std::int64_t n = position(num_chars);
  std::optional<std::ptrdiff_t> end;
  // The end is exclusive: start 10 and length 5 give 15, which covers positions 10 to 14.
  // Comparing with kLargest - n avoids overflow in the sum. A length of 0, or a negative one,
  // leaves the end open.
  if (n > 0) end = start > kLargest - n ? kLargest : start + n;
  return text::cp_slice(content, start, end);
}

std::optional<std::string> maybe_build_note_line(const json::Json& start_index,
                                                 std::string_view slice_text,
                                                 std::size_t full_representation_len,
                                                 std::optional<std::int64_t> remote_total,
                                                 bool truncated_by_cap) {
  std::int64_t start = 0;
  try {
    // A start that slice_content would reject counts as 0, so building a note does not fail on it.
    start = position(start_index);
  } catch (const std::invalid_argument&) {
    start = 0;
  }
  auto k = static_cast<std::int64_t>(text::cp_length(slice_text));
  // The end shown is inclusive: start 10 with 5 code points gives 14. An empty slice shows the
  // start twice.
  std::int64_t end = k > 0 ? start + k - 1 : start;
  // A known remote total takes precedence over the cap flag and the local length. No note is
  // needed when the slice is at least as long as that total.
  if (remote_total) {
    if (k >= *remote_total) return std::nullopt;
    return fmt::format("Returning chars {} to {} from {} total available", start, end,
                       *remote_total);
  }
  if (truncated_by_cap) {
    return fmt::format("Returning chars {} to {} from unknown total available; more data may exist",
                       start, end);
  }
  // Reached only when the content was not capped, so the local length can be given as the total.
  auto total = static_cast<std::int64_t>(full_representation_len);
  if (k >= total) return std::nullopt;
  return fmt::format("Returning chars {} to {} from {} total available", start, end, total);
}

std::string format_output(std::string_view url, std::string_view title, std::string_view content,
                          const std::optional<std::string>& note_line) {
  std::string out = "URL: ";
  out += url;
  out += "\nTitle: ";
  out += title;
  // The note goes directly under the title; the blank line before the content is there with or
  // without it.
  if (note_line && !note_line->empty()) {
    out += '\n';
    out += *note_line;
  }
  out += "\n\n";
  out += content;
  return out;
}

// Uses the layout of a successful answer, with the message in place of the content.
std::string error_output(std::string_view url, std::string_view title, std::string_view message,
                         const std::optional<std::string>& note_line) {
  return format_output(url, title, "ERROR: " + std::string(message), note_line);
}

}  // namespace vilmep::ai::tools
