#include "vilmep/session/console_output.hpp"

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

using testing::FakeTerminalApp;
using testing::Printed;
using testing::SessionFixture;
using testing::TempDir;

class ConsoleOutput : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{dir_.path(), &app_};
};

TEST_F(ConsoleOutput, CoutPrintsThroughTheApplication) {
  cout("\nCreated x", "green");
  cout("plain");
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nCreated x", "green"}, {"plain", "default"}}));
}

TEST(ConsoleOutputWithoutApp, CoutWritesPlainTextToStandardOutput) {
  ::testing::internal::CaptureStdout();
  cout("\x1b[31mred\x1b[0m text\x07", "red");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "red text\n");
}

TEST_F(ConsoleOutput, ReceiveCommandReturnsToCommandModeWithTheInputEnabled) {
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  app_.disable_input("Working");
  app_.spinner_action = "reading";
  receive_command();
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_FALSE(app_.input_box.disabled());
  EXPECT_FALSE(app_.spinner_action);
  EXPECT_EQ(app_.calls.back(), (testing::Call{"enable_input", ""}));
}

}  // namespace
}  // namespace vilmep
