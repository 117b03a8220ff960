// /help: the full help text and the command reference entries.
#include "vilmep/command_handlers/help_cmd.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "vilmep/session/state.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using command_handlers::help_cmd;

class HelpCmd : public ::testing::Test {
 protected:
  HelpCmd() : session_(dir_.path(), &app_) {
    env_.set("VILMEP_INSTRUCTIONS_URL", "https://docs.example.test/guide");
    env_.set("VILMEP_TERMS_URL", "https://docs.example.test/terms");
  }
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  ScopedEnv env_;
};

// One printed entry per line, as JSON: ["text", "style"] for a plain entry, and for a styled one
// the list of its [text, style] runs.
std::string help_golden_lines(const std::vector<Printed>& printed) {
  std::string lines;
  for (const Printed& entry : printed) {
    json::Json row = json::Json::array();
    if (entry.segments.empty()) {
      row = json::Json::array({entry.text, entry.style});
    } else {
      for (const StyledSegment& segment : entry.segments)
        row.push_back(json::Json::array({segment.text, segment.style}));
    }
    lines += json::dumps_line(row) + "\n";
  }
  return lines;
}

// The full help, rendered with the links of the fixture, is the golden file line for line.
TEST_F(HelpCmd, FullHelpIsFixed) {
  const std::string golden =
      read_file(fs::path(VILMEP_SOURCE_DIR) / "tests/vilmep/command_handlers/golden/help.txt");
  ASSERT_EQ(std::count(golden.begin(), golden.end(), '\n'), 47);

  get_state().command_ref["/goal"] = "Runs a goal.";  // never consulted without an argument
  for (const std::optional<std::string>& none :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    app_.printed.clear();
    help_cmd(session_.command_context(), none);
    EXPECT_EQ(help_golden_lines(app_.printed), golden);
  }
}

TEST_F(HelpCmd, OneCommandFromTheReference) {
  get_state().command_ref["/goal"] = "Sets a **goal**.";
  get_state().command_ref["/empty"] = "";
  struct Case {
    std::string argument;
    std::vector<Printed> printed;
  };
  const std::vector<Printed> goal = {{"\n/goal", "green"}, {"Sets a **goal**.", "markdown"}};
  const std::vector<Case> cases = {
      {"goal", goal},
      {"/goal", goal},
      {" //GOAL ", goal},
      {"Foo", {{"\nCommand '/foo' not recognized.", "red"}}},
      {"/", {{"\nCommand '/' not recognized.", "red"}}},
      {"empty", {{"\nCommand '/empty' not recognized.", "red"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    app_.printed.clear();
    help_cmd(session_.command_context(), c.argument);
    EXPECT_EQ(app_.printed, c.printed);
  }
}

// A command the reference has no entry for (none read, an empty entry, a heading written with
// capitals) gets its help row and its usage line, never the not-recognised line.
TEST_F(HelpCmd, AKnownCommandWithoutAnEntryGetsItsRowAndUsage) {
  get_state().command_ref["/init"] = "";
  get_state().command_ref["/Epic"] = "Written with a capital.";
  auto row = [](std::string command, std::string description) {
    StyledText line = {{std::move(command), "green"}, {std::move(description), "white"}};
    return Printed{plain_text(line), "", line};
  };
  const Printed goal_row = row(
      "\n/goal [continue]",
      " to set a goal for Vilmep; use these directives in the goal to control behaviour:\ns");
  struct Case {
    std::string argument;
    std::vector<Printed> printed;  // all of them, or (for /goal) the first two and the last
  };
  const std::vector<Case> cases = {
      {"goal",
       {goal_row,
        row("  #full-auto", " Execute goal fully automatically without prompts."),
        {"Usage: /goal [continue]", "white"}}},
      {"/goal",
       {goal_row,
        row("  #full-auto", " Execute goal fully automatically without prompts."),
        {"Usage: /goal [continue]", "white"}}},
      {"Epic",
       {row("\n/epic", " to break an epic into smaller goals."), {"Usage: /epic", "white"}}},
      {"init", {row("\n/init", " to initialize the codebase."), {"Usage: /init", "white"}}},
      {"load-goals",
       {row("\n/load-goals <file>", " to work on goals from a file."),
        {"Usage: /load-goals <filename-or-path>", "white"}}},
      // Accepted, but not in the help table: the usage line alone.
      {"exit", {{"Usage: /exit", "white"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    app_.printed.clear();
    help_cmd(session_.command_context(), c.argument);
    if (c.argument.ends_with("goal")) {
      ASSERT_EQ(app_.printed.size(), 16u);  // the row, 14 directives, the usage line
      EXPECT_EQ(app_.printed[0], c.printed[0]);
      EXPECT_EQ(app_.printed[1], c.printed[1]);
      EXPECT_EQ(app_.printed[15], c.printed[2]);
    } else {
      EXPECT_EQ(app_.printed, c.printed);
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
