#include "base/mcp/listing.hpp"

#include <utility>

#include "base/json/json.hpp"

namespace mcp {
namespace {

std::string bound_text(ListingTooLarge::Bound bound, const ListingLimits& limits) {
  switch (bound) {
    case ListingTooLarge::Bound::kPages:
      return std::to_string(limits.max_pages) + " pages";
    case ListingTooLarge::Bound::kEntries:
      return std::to_string(limits.max_entries) + " entries";
    case ListingTooLarge::Bound::kBytes:
      return std::to_string(limits.max_bytes) + " bytes";
    case ListingTooLarge::Bound::kValues:
      return std::to_string(limits.max_values) + " values";
    case ListingTooLarge::Bound::kTime: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.max_time);
      return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                    : std::to_string(ms.count()) + " ms";
    }
  }
  return "its limit";
}

}  // namespace

ListingTooLarge::ListingTooLarge(const std::string& method, Bound bound,
                                 const ListingLimits& limits)
    : Error("the " + method + " listing went past its limit of " + bound_text(bound, limits)),
      bound_(bound) {}

ListingBudget::ListingBudget(std::string method, ListingLimits limits)
    : method_(std::move(method)),
      limits_(limits),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.max_time)) {}

void ListingBudget::count_page(const Json& page, std::size_t entries) {
  ++pages_;
  entries_ += entries;
  bytes_ += json_text_size(page);
  values_ += json_value_count(page);
  using Bound = ListingTooLarge::Bound;
  if (pages_ > limits_.max_pages) throw ListingTooLarge(method_, Bound::kPages, limits_);
  if (entries_ > limits_.max_entries) throw ListingTooLarge(method_, Bound::kEntries, limits_);
  if (bytes_ > limits_.max_bytes) throw ListingTooLarge(method_, Bound::kBytes, limits_);
  if (values_ > limits_.max_values) throw ListingTooLarge(method_, Bound::kValues, limits_);
  if (std::chrono::steady_clock::now() >= deadline_) out_of_time();
}

std::chrono::nanoseconds ListingBudget::time_left() const {
  const auto left = deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) out_of_time();
  return std::chrono::ceil<std::chrono::nanoseconds>(left);
}

void ListingBudget::out_of_time() const {
  throw ListingTooLarge(method_, ListingTooLarge::Bound::kTime, limits_);
}

std::size_t json_text_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [key, member] : value.items())
        size += key.size() + 4 + json_text_size(member);
      return size;
    }
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const Json& item : value)
        size += 1 + json_text_size(item);
      return size;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::binary:
      return value.get_binary().size();
    case Json::value_t::null:
    case Json::value_t::boolean:
      return 5;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return 8;
    case Json::value_t::discarded:
      return 0;
  }
  return 0;
}

std::size_t json_value_count(const Json& value) {
  if (!value.is_structured()) return 1;
  std::size_t count = 1;
  for (const Json& item : value)
    count += json_value_count(item);
  return count;
}

}  // namespace mcp
