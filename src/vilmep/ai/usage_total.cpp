#include "vilmep/ai/usage_total.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace vilmep::ai {
namespace {

// The value of a whole number that fits in 64 bits; none for a real or a larger number.
std::optional<std::int64_t> usage_whole_number(const json::Json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// total + value; a whole number when both are and the sum fits.
json::Json usage_sum(const json::Json& total, const json::Json& value) {
  const std::optional<std::int64_t> a = usage_whole_number(total);
  const std::optional<std::int64_t> b = usage_whole_number(value);
  std::int64_t sum = 0;
  if (a && b && !__builtin_add_overflow(*a, *b, &sum)) return sum;
  return total.get<double>() + value.get<double>();
}

// The member `key` of `record` when it is a number; null otherwise.
const json::Json* usage_member(const json::Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return nullptr;
  return &*it;
}

}  // namespace

void UsageTotal::add(const json::Json& record) {
  if (!record.is_object()) throw std::runtime_error("the usage record is not an object");
  for (const char* key : {"input_tokens", "output_tokens", "cost"}) {
    if (usage_member(record, key) == nullptr) {
      throw std::runtime_error(std::string("the usage record has no number \"") + key + "\"");
    }
  }
  add_present(record);
}

void UsageTotal::add_present(const json::Json& record) {
  if (const json::Json* n = usage_member(record, "input_tokens")) {
    input_tokens_ = usage_sum(input_tokens_, *n);
  }
  if (const json::Json* n = usage_member(record, "output_tokens")) {
    output_tokens_ = usage_sum(output_tokens_, *n);
  }
  if (const json::Json* n = usage_member(record, "cost")) cost_ = usage_sum(cost_, *n);
}

json::Json UsageTotal::to_json() const {
  json::Json usage = json::Json::object();
  usage["input_tokens"] = input_tokens_;
  usage["output_tokens"] = output_tokens_;
  usage["cost"] = cost_;
  return usage;
}

}  // namespace vilmep::ai
