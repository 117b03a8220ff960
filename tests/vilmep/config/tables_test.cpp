/*
 * Pins the built-in configuration tables: default settings by their serialized text, tips and
 * release notes by their count and chosen entries.
 */
#include <gtest/gtest.h>

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/config/release_notes.hpp"
#include "vilmep/config/tips.hpp"

namespace vilmep::config {
namespace {

TEST(ConfigTables, DefaultTablesAreFreshValuesInKeyOrder) {
  // Comparing text rather than parsed values makes key order count: "login" comes before
  // "balance", so sorted keys would fail.
  EXPECT_EQ(json::dumps_line(default_user_settings()),
            R"({"login": {"auto": true}, "balance": {"auto_charge": true, "charge_amount": 10, )"
            R"("trigger_balance": 2, "charge_cooldown": 3600}})");
  // A change to one caller's value must not show up in the next call's result.
  json::Json mine = default_project_config();
  mine["auto_commit"] = true;
  EXPECT_EQ(default_project_config()["auto_commit"], false);
}

TEST(ConfigTables, TipsAndReleaseNotes) {
  // Adding or removing a tip changes this count and the last index, 44, used below.
  EXPECT_EQ(TIPS.size(), 45u);
  EXPECT_EQ(TIPS[0],
            "#focus and #ignore directives can take glob patterns to match multiple files, e.g. "
            "`#focus(subdir/*)`");
  EXPECT_TRUE(TIPS[4].starts_with("Review https://"));
  EXPECT_TRUE(TIPS[4].ends_with(" to learn how to use Vilmep effectively."));
  EXPECT_EQ(TIPS[44], "Use the /load-goals command to work on multiple goals defined in a file.");
  for (std::string_view tip : TIPS)
    EXPECT_EQ(tip.find('\n'), std::string_view::npos) << tip;
  EXPECT_EQ(RELEASE_NOTES.size(), 5u);
  EXPECT_EQ(RELEASE_NOTES[0], "Multiple large paste operations supported in text inputs.");
  EXPECT_EQ(RELEASE_NOTES[4], "MCP support for tools and resources.");
}

}  // namespace
}  // namespace vilmep::config
