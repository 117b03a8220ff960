#include "vilmep/goal_pipeline/epic_screen.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text/pystr.hpp"

#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/epic_goals_file.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::goal_pipeline {
namespace {

constexpr std::array<MenuLine, 5> kEpicMenu = {{
    {"\nDo you accept the generated goals?", "default"},
    {"  (Y) Save these goals", "green"},
    {"  (E) Edit the epic and regenerate", "yellow"},
    {"  (F) Give feedback and regenerate", "yellow"},
    {"\nCtrl+R to reset.", "white"},
}};

std::string field(const json::Json& item, std::string_view key, const char* default_text) {
  return epic_value_text(get_epic_value(item, key, default_text));
}

}  // namespace

void display_epic_goals(const json::Json& goal_set) {
  cout("\nGenerated epic goals (" + field(goal_set, "slug", "epic-goals") + "):", "bold");
  const json::Json goals = get_epic_value(goal_set, "goals", json::Json::array());
  if (!goals.is_array()) return;
  int number = 0;
  for (const json::Json& goal : goals) {
    cout(fmt::format("\n{}. {}", ++number, field(goal, "short_desc", "")), "green");
    cout(text::strip(field(goal, "text", "")), "markdown");
    cout("Developer time estimate: " + field(goal, "dev_time", "unknown") + " hours", "blue");
  }
}

aio::Awaitable<std::string> get_epic_choice() {
  print_menu(kEpicMenu);
  const std::vector<std::string> keys = {"y", "e", "f"};
  std::string choice = co_await app().get_choice(keys);
  co_return choice;
}

}  // namespace vilmep::goal_pipeline
