// /chat: its words, the first-time initialisation before the chat, and the chat itself.
#include "vilmep/command_handlers/chat_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/env.hpp"

#include "tests/vilmep/billing/billing_test_support.hpp"
#include "tests/vilmep/chat/chat_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::chat_cmd;

class ChatCmd : public BillingTest {
 protected:
  // With both files in place the command goes straight to the chat; a test that leaves this call
  // out gets the first-time initialisation.
  void initialise() {
    write_file(dir_ / PROJECT_RC_FILE, "{}");
    write_file(dir_ / PROJECT_IGNORE_FILE, "");
  }
};

TEST_F(ChatCmd, WordErrorsStartNothing) {
  // The two refusals differ: one unknown word is an unsupported subcommand, while a second word
  // after a valid one is a wrong format.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"again"}, "\nError: Unsupported subcommand. Usage: /chat [continue]"},
      {{"continue", "now"}, "\nError: Invalid command format. Usage: /chat [continue]"},
  };
  for (const auto& [words, line] : cases) {
    app_.printed.clear();
    run_and_drain(chat_cmd(words));
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{line, "red"}}));
    EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
    // Beyond the error line nothing may reach the application, so no chat has been started and
    // then left again.
    EXPECT_TRUE(app_.calls.empty());
  }
}

TEST_F(ChatCmd, ContinueInAnInitialisedProject) {
  initialise();
  // Gives the session an earlier conversation, so there is something to continue.
  session().chat.chat_log = {message("system", "s"), message("assistant", "How can I help?")};
  for (const std::string word : {"continue", "Continue", "CONTINUE"}) {
    app_.printed.clear();
    // "/end" is the user's first input in the chat and closes it; it is set again for each
    // spelling because the chat before has used it up.
    app_.inputs = {"/end"};
    run_and_drain(chat_cmd({word}));
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{{"\nContinuing previous chat conversation.", "green"},
                                    {"\nChat session ended.", "yellow"}}))
        << word;
  }
}

TEST_F(ChatCmd, UninitialisedProjectRunsTheInitialisationFirst) {
  app_.inputs = {"/end"};
  run_and_drain(chat_cmd({}));
  // Guards the four indexed lines and the closing line read below.
  ASSERT_GE(app_.printed.size(), 5u);
  EXPECT_EQ(app_.printed[0],
            (Printed{"\nVilmep has not been initialised for this codebase.", "default"}));
  EXPECT_EQ(app_.printed[1],
            (Printed{"Initialisation will now begin which might take some time, please be "
                     "patient, this only needs to be done once.",
                     "default"}));
  // Nobody is signed in here, so the initialisation is refused; the next line shows that the chat
  // starts all the same.
  EXPECT_EQ(app_.printed[2], (Printed{"\nYou must be logged in to execute /init command.", "red"}));
  EXPECT_EQ(app_.printed[3], (Printed{"\nStarting chat session.", "green"}));
  // Looks at the last line instead of a fixed index, which leaves room for other output between
  // the start and the end of the chat.
  EXPECT_EQ(app_.printed.back(), (Printed{"\nChat session ended.", "yellow"}));
  EXPECT_EQ(session().workflow.input_mode, InputMode::COMMAND);
}

}  // namespace
}  // namespace vilmep::testing
