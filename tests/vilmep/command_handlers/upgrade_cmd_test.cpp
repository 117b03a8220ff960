// /upgrade against a fake installer script: the notice, the outcome lines, and the input box
// handed back on every path.
#include "vilmep/command_handlers/upgrade_cmd.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/backend_test.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_installer.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using testing::Printed;
using ::testing::StartsWith;

class UpgradeCmdTest : public testing::BackendTest {
 protected:
  // Sets up the case in which an upgrade is possible: the listing succeeds and names vilmep, and
  // the environment variable points the command at the fake script. Tests change only what differs
  // from that.
  UpgradeCmdTest() {
    installer_.set_list(0, "vilmep 0.1.0\n");
    backend_.env().set("VILMEP_INSTALLER", installer_.path().string());
  }

  const std::vector<Call> bracket_ = {{"disable_input", "Upgrading Vilmep"}, {"enable_input", ""}};
  testing::FakeInstaller installer_;
};

TEST_F(UpgradeCmdTest, ASuccessfulUpgradeAsksForARestart) {
  // Output on standard error does not make an upgrade fail; with exit status 0 it is still a
  // success.
  installer_.set_upgrade(0, "a warning on standard error");
  run(command_handlers::upgrade_cmd(session_.command_context()));
  // The listing must come first, since it decides whether the upgrade is attempted at all.
  EXPECT_EQ(installer_.calls(), (std::vector<std::string>{"list", "upgrade vilmep"}));
  const std::vector<Printed> complete = {
      {"\nUpgrade complete. Please restart Vilmep for changes to take effect.", "green"}};
  EXPECT_EQ(app_.printed, complete);
  EXPECT_EQ(app_.calls, bracket_);
  // Beyond the recorded calls, the box itself must be usable again and focused exactly once.
  EXPECT_FALSE(app_.input_box.disabled());
  EXPECT_EQ(app_.input_box.focus_count, 1);
}

TEST_F(UpgradeCmdTest, AFailedUpgradeLogsItsErrorOutput) {
  installer_.set_upgrade(1, "network unreachable");
  run(command_handlers::upgrade_cmd(session_.command_context()));
  const std::vector<Printed> failed = {{"\nUpgrade failed. Please upgrade manually.", "red"}};
  EXPECT_EQ(app_.printed, failed);
  EXPECT_EQ(app_.calls, bracket_);
  // The installer's error output goes to the log only; the printed line just asks for a manual
  // upgrade.
  EXPECT_THAT(log_.lines(), ::testing::Contains("ERROR Upgrade failed: network unreachable"));
}

TEST_F(UpgradeCmdTest, WithoutAManagingInstallerOnlyTheNoticeIsPrinted) {
  struct Case {
    const char* why;
    std::optional<std::string> installer;
    int list_status;
    std::string name;
  };
  // The notice names the installer by the last part of its path, so "/nowhere/fakeinst" appears as
  // "fakeinst". With none configured it falls back to a general phrase.
  const std::vector<Case> cases = {
      {"listing fails", installer_.path().string(), 1, "fakeinst"},
      {"installer missing", "/nowhere/fakeinst", 0, "fakeinst"},
      {"none configured", std::nullopt, 0, "a package installer"},
  };
  for (const Case& c : cases) {
    app_.printed.clear();
    installer_.set_list(c.list_status, "vilmep 0.1.0\n");
    // The variable keeps its value from one case to the next, so each case has to set or unset it.
    if (c.installer) {
      backend_.env().set("VILMEP_INSTALLER", *c.installer);
    } else {
      backend_.env().unset("VILMEP_INSTALLER");
    }
    run(command_handlers::upgrade_cmd(session_.command_context()));
    const std::vector<Printed> notice = {
        {"\nVilmep was not installed via " + c.name +
             " and therefore cannot be upgraded using this command.",
         "yellow"}};
    EXPECT_EQ(app_.printed, notice) << c.why;
  }
  // The notice comes before the input box is touched, so in none of the cases is it disabled or
  // handed back.
  EXPECT_TRUE(app_.calls.empty());
  // The script may have been asked for its list, but an upgrade must never have been started.
  for (const std::string& call : installer_.calls())
    EXPECT_EQ(call, "list");
}

aio::Awaitable<void> cancel_upgrade_midway(testing::FakeTerminalApp& app,
                                           command_handlers::CommandContext context) {
  aio::Task<> upgrade = aio::spawn(command_handlers::upgrade_cmd(context), "upgrade");
  // The first recorded call is the one that disables the input, so the cancellation arrives when
  // there is something to hand back.
  auto asked = [&app] { return !app.calls.empty(); };
  EXPECT_TRUE(co_await test_support::co_eventually(asked));
  upgrade.cancel();
  try {
    co_await upgrade;
  } catch (const aio::Cancelled&) {
  }
  // The catch above would also let a normal return pass. This check requires that the command
  // really ended as cancelled.
  EXPECT_TRUE(upgrade.cancelled());
}

TEST_F(UpgradeCmdTest, ACancelledUpgradeStillHandsTheInputBack) {
  installer_.set_upgrade(0, "", 0.5);
  run(cancel_upgrade_midway(app_, session_.command_context()));
  // The same two calls as after a completed upgrade, but without an outcome line.
  EXPECT_EQ(app_.calls, bracket_);
  EXPECT_TRUE(app_.printed.empty());
}

}  // namespace
}  // namespace vilmep
