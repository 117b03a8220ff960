// Version parsing and ordering follow the public package index's scheme.
#include "base/version/version.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using version::parse;

// Some neighbours pin less obvious rules: a numeric local segment outranks a word ("1.0+abc.5" <
// "1.0+5"), release parts compare as numbers ("1.2" < "1.10"), and an epoch outranks the release
// ("1.10" < "1!0.1").
TEST(Version, OrdersReleasesTheWayTheIndexDoes) {
  // Each entry is lower than the next.
  const std::vector<std::string> ascending = {
      "1.0.dev0",    "1.0a0.dev1", "1.0a0",          "1.0a1",     "1.0a2.post1.dev0",
      "1.0a2.post1", "1.0b1",      "1.0rc1",         "1.0",       "1.0+abc",
      "1.0+abc.5",   "1.0+5",      "1.0.post1.dev1", "1.0.post1", "1.0.1",
      "1.2",         "1.10",       "1!0.1",          "1!0.2"};
  // Compares neighbours, so a new entry must go at its exact place in the order.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(parse(ascending[i]), parse(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
    // The swapped comparison checks that <= agrees with <.
    EXPECT_FALSE(parse(ascending[i + 1]) <= parse(ascending[i]))
        << ascending[i + 1] << " <= " << ascending[i];
  }
}

TEST(Version, AcceptsTheSchemesAlternativeSpellings) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Each pair differs in spelling alone; a marker without a number counts as 0, as in "1.0preview"
  // and "1.0rc0".
  const Case equal[] = {
      {"1.0", "1.0.0.0"},
      {"v1.0", "1.0"},
      {" 1.0\n", "1.0"},
      {"1.0alpha1", "1.0a1"},
      {"1.0-beta.2", "1.0b2"},
      {"1.0c1", "1.0rc1"},
      {"1.0pre1", "1.0rc1"},
      {"1.0preview", "1.0rc0"},
      {"1.0RC1", "1.0rc1"},
      {"1.0-1", "1.0.post1"},
      {"1.0rev2", "1.0.post2"},
      {"1.0r", "1.0.post0"},
      {"1.0-dev", "1.0.dev0"},
      {"1.0_post_3", "1.0.post3"},
      {"01.002", "1.2"},
      {"0!1.0", "1.0"},
      {"1.0+Ubuntu-1", "1.0+ubuntu.1"},
      {"123456789012345678901234567890.1", "123456789012345678901234567890.1.0"},
  };
  for (const Case& c : equal)
    EXPECT_EQ(parse(c.a), parse(c.b)) << c.a << " == " << c.b;
  // Both numbers exceed 64 bits, and comparing them as text would put the "1..." before the
  // "9...".
  EXPECT_LT(parse("99999999999999999999999"), parse("100000000000000000000000"));
}

TEST(Version, RejectsWhatTheSchemeRejects) {
  for (const char* bad : {"", "abc", "1.0.", "1.0x", "1.0+", "1.0+a..b", "1!", "1.0-", ".1", "1 0",
                          "1.0dev1a", "1.0.post1.a1", "latest"}) {
    EXPECT_THROW(parse(bad), version::InvalidVersion) << "'" << bad << "'";
  }
  // EXPECT_THROW above does not look at the message, so it is checked here; ADD_FAILURE covers a
  // parse that returns.
  try {
    parse("nope");
    ADD_FAILURE() << "accepted";
  } catch (const version::InvalidVersion& e) {
    EXPECT_STREQ(e.what(), "Invalid version: 'nope'");
  }
}

}  // namespace
