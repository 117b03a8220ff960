// Bounds on one whole paginated MCP listing (tools/list, resources/list): a server whose pages
// never end, or whose entries are endless or huge, fails that listing instead of holding its
// client for ever and filling its memory.
//
//   mcp::ListingBudget budget("tools/list", {});            // the clock starts now
//   for (;;) {
//     Json page = co_await aio::wait_for(list(cursor), budget.time_left());   // see below
//     budget.count_page(page, page["tools"].size());       // mcp::ListingTooLarge past a bound
//     ...
//   }
//
// A page that does not come within time_left() is the listing running out of time: call
// out_of_time() then. Every failure is mcp::ListingTooLarge, whose text names the listing and the
// bound it went past; it quotes nothing the server sent. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/mcp/errors.hpp"

namespace mcp {

using Json = nlohmann::ordered_json;

struct ListingLimits {
  std::size_t max_pages = 1000;
  std::size_t max_entries = 10'000;
  // The listing's size as JSON text, all pages together.
  std::size_t max_bytes = 32 * 1024 * 1024;
  // The values it holds (each scalar, array and object), all pages together: what it costs in
  // memory, which its bytes alone do not bound.
  std::size_t max_values = 1'000'000;
  std::chrono::nanoseconds max_time = std::chrono::seconds(300);
};

// A listing went past one of its bounds.
class ListingTooLarge : public Error {
 public:
  enum class Bound { kPages, kEntries, kBytes, kValues, kTime };
  ListingTooLarge(const std::string& method, Bound bound, const ListingLimits& limits);
  Bound bound() const noexcept { return bound_; }

 private:
  Bound bound_;
};

class ListingBudget {
 public:
  ListingBudget(std::string method, ListingLimits limits);

  // Counts one page that holds `entries` entries. Throws ListingTooLarge for the first bound
  // the listing has now gone past (its pages, entries, bytes or values, or its time).
  void count_page(const Json& page, std::size_t entries);

  // The time left for the next page; ListingTooLarge (kTime) when none is left.
  std::chrono::nanoseconds time_left() const;

  // Throws ListingTooLarge (kTime).
  [[noreturn]] void out_of_time() const;

 private:
  std::string method_;
  ListingLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t pages_ = 0;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  std::size_t values_ = 0;
};

// About how long `value` is as compact JSON text (escapes aside), counted without writing it.
std::size_t json_text_size(const Json& value);

// How many values `value` holds, itself included: each scalar, array and object at any depth.
std::size_t json_value_count(const Json& value);

}  // namespace mcp
