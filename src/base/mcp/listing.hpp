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
//
// The listings several servers' sessions keep hold memory together: a ListingPool bounds their
// entries, bytes and values all together. A budget drawing on a pool counts each page against it
// as well; keep() leaves the listing's use counted under its holder (a server) until the holder's
// next kept listing or release(), and a listing not kept gives its use back when its budget goes.
//
//   auto pool = std::make_shared<mcp::ListingPool>(limits);
//   mcp::ListingBudget budget("tools/list", limits, pool, "docs");
//   ...count pages...
//   budget.keep();                 // the listing is kept; pool->release("docs") when it goes
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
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
  // `together`: the bound of a ListingPool, which all servers' listings went past together.
  ListingTooLarge(const std::string& method, Bound bound, const ListingLimits& limits,
                  bool together = false);
  Bound bound() const noexcept { return bound_; }

 private:
  Bound bound_;
};

// What the kept listings of several holders, and the listings being read, may hold together:
// the entries, bytes and values of `limits` (its pages and time are per listing).
class ListingPool {
 public:
  explicit ListingPool(ListingLimits limits) : limits_(limits) {}
  // Forgets the use of `holder`'s kept listing (its session is gone).
  void release(const std::string& holder) { kept_.erase(holder); }

 private:
  friend class ListingBudget;
  struct Use {
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::size_t values = 0;
    void add(const Use& other);
    void remove(const Use& other);
  };
  // What the kept listings of every holder but `holder` and the listings being read hold.
  Use held_besides(const std::string& holder) const;

  ListingLimits limits_;
  std::map<std::string, Use> kept_;
  Use reading_;
};

class ListingBudget {
 public:
  ListingBudget(std::string method, ListingLimits limits);
  // Draws on `pool` as well, for `holder`.
  ListingBudget(std::string method, ListingLimits limits, std::shared_ptr<ListingPool> pool,
                std::string holder);
  ~ListingBudget();
  ListingBudget(const ListingBudget&) = delete;
  ListingBudget& operator=(const ListingBudget&) = delete;

  // The listing is kept: its use stays counted in the pool under its holder (replacing what the
  // holder's earlier listing held). Nothing without a pool.
  void keep();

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
  ListingPool::Use use_;
  std::shared_ptr<ListingPool> pool_;
  std::string holder_;
  bool kept_ = false;
};

// About how long `value` is as compact JSON text (escapes aside), counted without writing it.
std::size_t json_text_size(const Json& value);

// How many values `value` holds, itself included: each scalar, array and object at any depth.
std::size_t json_value_count(const Json& value);

}  // namespace mcp
