/*
 * Measures a paginated listing page by page and throws as soon as a bound is passed. Each page's
 * entries, estimated text size and value count are added to the budget's own use and, when it
 * draws on a pool, to the pool's shared total of listings being read. When the listing ends, that
 * use either moves to the holder's kept entry through keep() or is taken back by the destructor.
 * The deadline is fixed at construction, so time spent between pages counts too.
 */
#include "base/mcp/listing.hpp"

#include <algorithm>
#include <optional>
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
    // Whole seconds are shown as such, anything else in milliseconds: 2000 ms gives "2 s", 1500 ms
    // gives "1500 ms".
    case ListingTooLarge::Bound::kTime: {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limits.max_time);
      return ms.count() % 1000 == 0 ? std::to_string(ms.count() / 1000) + " s"
                                    : std::to_string(ms.count()) + " ms";
    }
  }
  return "its limit";
}

// The first of the use's entries, bytes and values that is over `limits`; none.
std::optional<ListingTooLarge::Bound> bound_past(std::size_t entries, std::size_t bytes,
                                                 std::size_t values, const ListingLimits& limits) {
  using Bound = ListingTooLarge::Bound;
  // A use exactly at a limit still passes; when several are exceeded, the first in this order is
  // reported.
  if (entries > limits.max_entries) return Bound::kEntries;
  if (bytes > limits.max_bytes) return Bound::kBytes;
  if (values > limits.max_values) return Bound::kValues;
  return std::nullopt;
}

}  // namespace

ListingTooLarge::ListingTooLarge(const std::string& method, Bound bound,
                                 const ListingLimits& limits, bool together)
    : Error(together
                ? "the " + method + " listings of all servers together went past their " +
                      "limit of " + bound_text(bound, limits)
                : "the " + method + " listing went past its limit of " + bound_text(bound, limits)),
      bound_(bound) {}

void ListingPool::Use::add(const Use& other) {
  entries += other.entries;
  bytes += other.bytes;
  values += other.values;
}

void ListingPool::Use::remove(const Use& other) {
  // Taking away at most what is there keeps these unsigned counts from wrapping round to huge
  // values.
  entries -= std::min(entries, other.entries);
  bytes -= std::min(bytes, other.bytes);
  values -= std::min(values, other.values);
}

// The holder's own kept listing is left out because the one being read will replace it. With a
// limit of 100 entries, a holder that keeps 60 and reads 60 again is counted as 60, not 120.
// reading_ already includes the pages of the calling budget.
ListingPool::Use ListingPool::held_besides(const std::string& holder) const {
  Use held = reading_;
  for (const auto& [name, use] : kept_)
    if (name != holder) held.add(use);
  return held;
}

ListingBudget::ListingBudget(std::string method, ListingLimits limits)
    : method_(std::move(method)),
      limits_(limits),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.max_time)) {}

ListingBudget::ListingBudget(std::string method, ListingLimits limits,
                             std::shared_ptr<ListingPool> pool, std::string holder)
    : ListingBudget(std::move(method), limits) {
  pool_ = std::move(pool);
  holder_ = std::move(holder);
}

ListingBudget::~ListingBudget() {
  // Also runs after count_page() has thrown, so a listing that failed gives back the pages it had
  // counted.
  if (pool_ && !kept_) pool_->reading_.remove(use_);
}

// Call it after the last count_page(): once kept_ is set the destructor takes nothing back, so a
// page counted later would stay in reading_. A second call does nothing.
void ListingBudget::keep() {
  if (!pool_ || kept_) return;
  kept_ = true;
  pool_->reading_.remove(use_);
  pool_->kept_[holder_] = use_;
}

void ListingBudget::count_page(const Json& page, std::size_t entries) {
  ++pages_;
  const ListingPool::Use counted{entries, json_text_size(page), json_value_count(page)};
  use_.add(counted);
  // Added before any check can throw, so that reading_ and use_ grow by the same amount and the
  // destructor's removal matches.
  if (pool_) pool_->reading_.add(counted);  // given back with use_ unless kept
  using Bound = ListingTooLarge::Bound;
  if (pages_ > limits_.max_pages) throw ListingTooLarge(method_, Bound::kPages, limits_);
  if (auto past = bound_past(use_.entries, use_.bytes, use_.values, limits_))
    throw ListingTooLarge(method_, *past, limits_);
  if (pool_) {
    const ListingPool::Use together = pool_->held_besides(holder_);
    if (auto past = bound_past(together.entries, together.bytes, together.values, pool_->limits_))
      throw ListingTooLarge(method_, *past, pool_->limits_, /*together=*/true);
  }
  // Checked last, so a page past a size bound reports that bound even when time has run out as
  // well.
  if (std::chrono::steady_clock::now() >= deadline_) out_of_time();
}

std::chrono::nanoseconds ListingBudget::time_left() const {
  const auto left = deadline_ - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) out_of_time();
  // Rounded up, so that a remainder shorter than a nanosecond does not become a zero wait.
  return std::chrono::ceil<std::chrono::nanoseconds>(left);
}

void ListingBudget::out_of_time() const {
  throw ListingTooLarge(method_, ListingTooLarge::Bound::kTime, limits_);
}

// An estimate that recurses as deep as the value nests. Each member costs its key plus 4 for two
// quotes, a colon and a comma, and a number counts as 8 whatever its digits: {"a":1} gives 2 + 1 +
// 4 + 8 = 15.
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

// Member names are not counted, just their values: {"a":[1,2]} gives 4, for the object, the array
// and two numbers.
std::size_t json_value_count(const Json& value) {
  if (!value.is_structured()) return 1;
  std::size_t count = 1;
  for (const Json& item : value)
    count += json_value_count(item);
  return count;
}

}  // namespace mcp
