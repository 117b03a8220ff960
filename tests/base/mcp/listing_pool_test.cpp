// What several servers' listings hold together is bounded by one pool: a listing counts against
// it as it is read, a kept one stays counted under its holder until the holder lists again or is
// released, and one that is dropped gives its share back.
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/mcp/listing.hpp"

namespace {

using mcp::Json;
using mcp::ListingBudget;
using mcp::ListingLimits;
using mcp::ListingPool;
using mcp::ListingTooLarge;

// A page of one tool whose description takes about `bytes` bytes.
Json page_of(std::size_t bytes) {
  return {{"tools", Json::array({{{"name", "t"}, {"description", std::string(bytes, 'd')}}})}};
}

// Reads one page of `bytes` into a listing of `holder` that draws on `pool`; keeps it when asked.
// Answers "" or the failure's text.
std::string list(const std::shared_ptr<ListingPool>& pool, const std::string& holder,
                 std::size_t bytes, bool keep) {
  ListingBudget budget("tools/list", ListingLimits{.max_bytes = 1000}, pool, holder);
  try {
    budget.count_page(page_of(bytes), 1);
  } catch (const ListingTooLarge& e) {
    return e.what();
  }
  if (keep) budget.keep();
  return "";
}

TEST(ListingPool, BoundsWhatAllHoldersKeepTogether) {
  const std::string over =
      "the tools/list listings of all servers together went past their limit of 1000 bytes";
  const auto pool = std::make_shared<ListingPool>(ListingLimits{.max_bytes = 1000});
  EXPECT_EQ(list(pool, "a", 600, /*keep=*/true), "");
  EXPECT_EQ(list(pool, "b", 600, /*keep=*/true), over);
  EXPECT_EQ(list(pool, "b", 300, /*keep=*/false), "") << "under the bound with a's";
  EXPECT_EQ(list(pool, "b", 300, /*keep=*/true), "") << "what was not kept was given back";
  EXPECT_EQ(list(pool, "a", 600, /*keep=*/true), "") << "a's earlier listing is replaced";
  EXPECT_EQ(list(pool, "c", 200, /*keep=*/false), over);
  pool->release("a");
  EXPECT_EQ(list(pool, "c", 600, /*keep=*/true), "");

  // The control: without a pool each listing has only its own bound.
  ListingBudget alone("tools/list", ListingLimits{.max_bytes = 1000});
  EXPECT_NO_THROW(alone.count_page(page_of(600), 1));
}

}  // namespace
