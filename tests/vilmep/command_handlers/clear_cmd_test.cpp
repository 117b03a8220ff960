// /clear and /quit act on the terminal application and print nothing.
#include "vilmep/command_handlers/clear_cmd.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "vilmep/command_handlers/quit_cmd.hpp"
#include "vilmep/session/console_output.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

class ClearAndQuit : public ::testing::Test {
 protected:
  // The session takes the folder's path and the application's address, so both members are
  // declared before it: they are built first and destroyed last.
  ClearAndQuit() : session_(dir_.path(), &app_) {}
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

TEST_F(ClearAndQuit, ClearEmptiesTheLogAndLaterOutputStartsAfresh) {
  // Output goes through the session's console function, not straight to the application, so the
  // test covers what that function remembers between calls.
  cout("\nbefore", "green");
  command_handlers::clear_cmd(session_.command_context());
  EXPECT_TRUE(app_.printed.empty());
  command_handlers::clear_cmd(session_.command_context());  // an empty log stays empty
  cout("\nafter", "green");
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nafter", "green"}}));
  // Both calls reach the application, the second one too, although the log was already empty by
  // then.
  EXPECT_EQ(app_.calls, (std::vector<Call>{{"clear_output", ""}, {"clear_output", ""}}));
  EXPECT_EQ(app_.exit_count, 0);
}

TEST_F(ClearAndQuit, QuitAsksTheApplicationToEnd) {
  command_handlers::quit_cmd(session_.command_context());
  EXPECT_EQ(app_.exit_count, 1);
  EXPECT_TRUE(app_.printed.empty());
  // Ending is a single request to the application; the log is not cleared on the way out.
  EXPECT_EQ(app_.calls, (std::vector<Call>{{"exit", ""}}));
}

}  // namespace
}  // namespace vilmep::testing
