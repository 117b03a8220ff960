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
  get_state().command_ref["/Epic"] = "Written with a capital.";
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
      {"Epic", {{"\nCommand '/epic' not recognized.", "red"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    app_.printed.clear();
    help_cmd(session_.command_context(), c.argument);
    EXPECT_EQ(app_.printed, c.printed);
  }
}

}  // namespace
}  // namespace vilmep::testing
