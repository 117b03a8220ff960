// /logging with a real user settings file in a temporary home folder and the real tool-call log.
#include "vilmep/command_handlers/log_settings_cmd.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logging.hpp"

#include "vilmep/logger.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::log_settings_cmd;

// Runs in the project folder (the tool-call log is relative to it) with HOME in a folder of its
// own, and leaves the root logger's handlers as it found them.
class LogSettingsCmd : public ::testing::Test {
 protected:
  // HOME is pointed at home_ in the constructor body, before a test body runs, so the command's
  // settings file is home_/.vilmep.json and not the one of whoever runs the tests.
  LogSettingsCmd() : session_(project_.path(), &app_), cwd_(project_.path()) {
    env_.set("HOME", home_.path().string());
  }
  // The handler hangs on a logger that outlives the fixture. This body runs before the members are
  // destroyed, so the handler is gone before the project folder that holds its log file.
  ~LogSettingsCmd() override { stop_tool_call_logging(); }

  // Counts just the handlers that is_tool_call_handler recognises, so others on the same logger do
  // not disturb the result: 0 means off, 1 means on, and 2 would mean a doubled handler.
  static std::size_t attached() {
    const auto handlers = logging::get_logger().handlers();
    return static_cast<std::size_t>(
        std::count_if(handlers.begin(), handlers.end(), is_tool_call_handler));
  }
  // Reads the file anew on each call, while settings() gives the copy in memory; the tests compare
  // the two separately because they may differ.
  json::Json saved_settings() const { return json::parse(read_file(home_ / ".vilmep.json")); }
  json::Json& settings() { return get_state().user_settings; }

  // Members are built in this order and destroyed in reverse: the folders and app_ must exist
  // before session_ takes their path and address, and they outlive it.
  TempDir project_;
  TempDir home_;
  FakeTerminalApp app_;
  SessionFixture session_;
  ScopedCwd cwd_;
  ScopedEnv env_;
};

TEST_F(LogSettingsCmd, StatusReadsTheSessionSetting) {
  struct Case {
    const char* settings;
    std::vector<std::string> words;
    const char* state;
  };
  // The setting is judged by truthiness, not by type: 1 and "yes" count as on; 0, the empty text
  // and a missing member count as off. The " STATUS " case shows that the word is trimmed and its
  // case ignored.
  for (const Case& c :
       {Case{"{}", {}, "disabled"}, Case{R"({"logging": 1})", {" STATUS "}, "enabled"},
        Case{R"({"logging": "yes"})", {}, "enabled"},
        Case{R"({"logging": 0})", {"status"}, "disabled"},
        Case{R"({"logging": ""})", {}, "disabled"}}) {
    SCOPED_TRACE(c.settings);
    settings() = json::parse(c.settings);
    app_.printed.clear();
    log_settings_cmd(session_.command_context(), c.words);
    std::vector<Printed> expected = {
        {std::string("\nTool call logging is currently ") + c.state + ".", "bold"}};
    // The usage line goes with the bare command only.
    if (c.words.empty()) expected.push_back({"\nUsage: /logging [on|off|status]", "default"});
    EXPECT_EQ(app_.printed, expected);
  }
}

TEST_F(LogSettingsCmd, OnTwiceAttachesOneHandlerAndOffRemovesIt) {
  // The file holds a member this session never loaded: the command changes only its own.
  settings() = json::parse(R"({"theme": "dark"})");
  write_file(home_ / ".vilmep.json", R"({"theme": "light", "other": 1})");
  log_settings_cmd(session_.command_context(), {"On"});
  // A second handler here would write each record twice.
  log_settings_cmd(session_.command_context(), {"on"});
  EXPECT_EQ(attached(), 1u);
  EXPECT_EQ(saved_settings(), json::parse(R"({"theme": "light", "other": 1, "logging": true})"));
  EXPECT_EQ(settings(), json::parse(R"({"theme": "dark", "logging": true})"));
  // The log is read while the handler is still attached, so the record must reach the file without
  // waiting for "off" to close it.
  logging::get_logger().warning("[TOOL] view_file(a.txt)");
  EXPECT_NE(read_file(project_ / ".vilmep/tool_call.log").find("view_file(a.txt)"),
            std::string::npos);

  // Words after the first are ignored. The second "off" finds nothing attached, yet still reports
  // success and leaves the saved value false.
  log_settings_cmd(session_.command_context(), {"OFF", "now"});
  log_settings_cmd(session_.command_context(), {"off"});
  EXPECT_EQ(attached(), 0u);
  EXPECT_EQ(saved_settings(), json::parse(R"({"theme": "light", "other": 1, "logging": false})"));
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nTool call logging enabled.", "green"},
                                                {"\nTool call logging enabled.", "green"},
                                                {"\nTool call logging disabled.", "green"},
                                                {"\nTool call logging disabled.", "green"}}));
}

TEST_F(LogSettingsCmd, ALogThatCannotBeOpenedIsReportedInRed) {
  // A plain file under the folder's name makes the log impossible to open even for a privileged
  // user, which taking away permissions would not.
  write_file(project_ / ".vilmep", "a file where the folder belongs");
  log_settings_cmd(session_.command_context(), {"on"});
  EXPECT_EQ(attached(), 0u);
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_EQ(app_.printed[0].style, "red");
  EXPECT_EQ(app_.printed[0].text,
            "\nTool call logging could not be started: .vilmep/tool_call.log cannot be written.");
}

TEST_F(LogSettingsCmd, AnUnknownWordChangesNothing) {
  // The word is trimmed and lower-cased before it is echoed, so " Foo " comes back as 'foo'.
  log_settings_cmd(session_.command_context(), {" Foo "});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nError: Unknown subcommand 'foo'. Usage: /logging [on|off|status]", "red"}}));
  // The home folder starts without a settings file, so its mere existence would betray a write.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".vilmep.json"));
  EXPECT_EQ(attached(), 0u);
}

}  // namespace
}  // namespace vilmep::testing
