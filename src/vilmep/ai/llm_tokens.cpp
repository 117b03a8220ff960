// Token counting, request time-outs, provider text sanitising and usage totals.
#include <array>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/regex.hpp"
#include "base/text/utf8.hpp"
#include "base/tokenizer/tokenizer.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai {
namespace {

// Every model name counts with o200k_base, the encoding of "gpt-4o" that unknown names fall
// back to; the name is accepted and otherwise unused.
const tokenizer::Encoding& encoding_for(std::optional<std::string_view> /*model*/) {
  return tokenizer::o200k_base();
}

// Universal newlines: "\r\n" and a lone "\r" become "\n".
std::string normalise_newlines(std::string_view text) {
  std::string out;
  // The output is never longer than the input, so this one reservation is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    // Skips the line feed of a "\r\n" pair, which would otherwise add a second one: "a\r\nb\rc"
    // becomes "a\nb\nc".
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The usage key's value as a number; anything else is refused before the totals change.
const json::Json& usage_number(const json::Json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) throw std::invalid_argument(std::string("usage record lacks ") + key);
  // A real beyond the 64-bit range (or not finite) cannot be a count or a cost.
  if (!it->is_number() || (it->is_number_float() && !(std::fabs(it->get<double>()) < 9.2e18))) {
    // NaN fails every comparison, so the negated test refuses it along with the infinities. The
    // bound lies just under 2^63, about 9.22e18, so that any real let through fits the cast in
    // as_count.
    throw std::invalid_argument(std::string("usage record has no number under ") + key);
  }
  return *it;
}

// A real is cut towards zero, 12.7 giving 12. The cast is defined only for values in the 64-bit
// range, so the value must have passed usage_number first.
std::int64_t as_count(const json::Json& value) {
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return value.get<std::int64_t>();
}

}  // namespace

std::int64_t count_tokens(std::string_view text, std::optional<std::string_view> model) {
  const tokenizer::Encoding& encoding = encoding_for(model);
  // Text that spells a special token is removed before counting and adds nothing to the number.
  std::string clean = tokenizer::remove_special_tokens(text, encoding);
  return static_cast<std::int64_t>(encoding.count(clean));
}

std::int64_t count_file_tokens(const std::filesystem::path& filepath,
                               std::optional<std::string_view> model) {
  std::string bytes;
  try {
    bytes = files::read_file(filepath);
  } catch (const std::system_error& e) {
    // Only a missing file counts as 0. Any other failure, such as a refused permission, is
    // rethrown unchanged so that it is not taken for an empty file.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
    logging::get_logger().warning("File not found for token counting: {}", filepath.string());
    return 0;
  }
  return count_file_bytes_tokens(bytes, model);
}

std::int64_t count_file_bytes_tokens(std::string_view bytes,
                                     std::optional<std::string_view> model) {
  // Invalid bytes go first, then the newlines are unified. For "\r", a bad byte and "\n" this
  // gives one line feed; the other order would see a lone "\r" and give two.
  return count_tokens(normalise_newlines(text::to_valid_utf8(bytes, text::Invalid::kDrop)), model);
}

// Each string is counted by itself and the numbers are added, which can differ from the count of
// the joined text. In {"role": "user", "content": [{"type": "text", "text": "hi"}]} only "hi" is
// counted, since "role" and "type" are not among the keys followed.
std::int64_t count_input_tokens(const json::Json& input_data,
                                std::optional<std::string_view> model) {
  if (input_data.is_string()) return count_tokens(input_data.get_ref<const std::string&>(), model);
  std::int64_t total = 0;
  if (input_data.is_array()) {
    for (const auto& item : input_data)
      total += count_input_tokens(item, model);
  } else if (input_data.is_object()) {
    // The keys do not exclude each other: an object with both "content" and "text" adds both.
    for (const char* key : {"content", "parts", "text"}) {
      auto it = input_data.find(key);
      if (it != input_data.end()) total += count_input_tokens(*it, model);
    }
  }
  return total;
}

int get_timeout_for_tokens(double token_count) {
  // The rows must stay in ascending order, because the first limit above the count decides. The
  // limits are exclusive: 49999 gives 600 and 50000 gives 900.
  static constexpr std::array<std::pair<double, int>, 4> kRows{
      {{50000, 600}, {100000, 900}, {200000, 1200}, {500000, 1500}}};
  // NaN is below no limit and would otherwise pass for the largest request and get 1800.
  if (std::isnan(token_count)) throw std::invalid_argument("token count is not a number");
  for (const auto& [limit, seconds] : kRows) {
    if (token_count < limit) return seconds;
  }
  return 1800;
}

std::string sanitise_text_for_openai(std::string_view text, std::optional<std::string_view> model) {
  // This is the same removal count_tokens makes, so the cleaned text has the same token count as
  // the original.
  return tokenizer::remove_special_tokens(text, encoding_for(model));
}

std::string sanitise_text_for_gemini(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

std::string sanitise_text_for_claude(std::string_view text) {
  // The patterns run in this order, each on the result of the one before. The named tags go first
  // and leave the line feed before them: "x\n<human>hi" becomes "x\nhi". The general patterns take
  // that line feed along, so "x\n<b>hi" becomes "xhi". The array is built once, on the first call.
  static const std::array<text::Regex, 5> kPatterns{
      text::Regex("<(/)?human>", text::Regex::kCaseless),
      text::Regex("<(/)?assistant>", text::Regex::kCaseless),
      text::Regex("<(/)?system>", text::Regex::kCaseless),
      text::Regex("\\n?<.*?>", text::Regex::kCaseless),
      text::Regex("\\n?</.*?>", text::Regex::kCaseless)};
  std::string out(text);
  for (const auto& pattern : kPatterns)
    out = pattern.replace_all(out, "");
  return out;
}

void update_usage_if_available(const json::Json& usage) {
  if (usage.is_null()) {
    logging::get_logger().warning("LLM call succeeded but returned no usage info.");
    return;
  }
  update_session_usage(usage);
}

void update_session_usage(const json::Json& usage) {
  if (!usage.is_object()) throw std::invalid_argument("usage record is not an object");
  // All three values are checked before the first addition. Checking each as it is added would
  // leave the totals half changed when a later key is missing.
  const json::Json& input = usage_number(usage, "input_tokens");
  const json::Json& output = usage_number(usage, "output_tokens");
  const json::Json& cost = usage_number(usage, "cost");
  UsageState& totals = get_state().usage;
  totals.input_tokens += as_count(input);
  totals.output_tokens += as_count(output);
  totals.session_cost += cost.get<double>();
}

}  // namespace vilmep::ai
