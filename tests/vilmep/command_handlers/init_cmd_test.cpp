// /init around an in-process stand-in for the first-time initialisation.
#include "vilmep/command_handlers/init_cmd.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/vilmep/command_handlers/command_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::init_cmd;

// The initialisation stand-in: counts its runs; a run either ends as scripted or waits for
// `release` (or its cancellation).
struct FakeBootstrap {
  // Raised before the run can fail or wait, so tests poll it to learn that a run has begun.
  int runs = 0;
  int cancelled = 0;
  // The optional is tested, not its text, so an empty string still makes the run fail.
  std::optional<std::string> error;
  bool block = false;
  aio::Event release;

  aio::Awaitable<void> run() {
    ++runs;
    if (error) throw std::runtime_error(*error);
    if (!block) co_return;
    try {
      co_await release.wait();
    } catch (const aio::Cancelled&) {
      ++cancelled;
      // Passed on so that the awaiting side sees a cancellation; swallowed here, the run would
      // look like a normal end.
      throw;
    }
  }
};

class InitCmd : public CommandTaskTest {
 protected:
  InitCmd() {
    install({.index_bootstrap = [this] { return bootstrap_.run(); }});
  }
  // Returns a reference, so each call sees the task that is in the field at that moment, including
  // one put there by a later init_cmd.
  aio::Task<>& field() { return get_state().tasks.current_init_task; }
  FakeBootstrap bootstrap_;
};

TEST_F(InitCmd, RunsTheInitialisationAndHandsBack) {
  aio::run(init_cmd(session_.command_context()));
  EXPECT_EQ(bootstrap_.runs, 1);
  EXPECT_TRUE(app_.printed.empty());
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

// An error with an empty message still prints the whole line, ending in the colon and a space. The
// calls are not cleared between the rounds, hence two hand-backs at the end.
TEST_F(InitCmd, AnEscapingErrorIsOneRedLine) {
  for (const char* text : {"disk full", ""}) {
    SCOPED_TRACE(text);
    bootstrap_.error = text;
    app_.printed.clear();
    aio::run(init_cmd(session_.command_context()));
    EXPECT_EQ(
        app_.printed,
        (std::vector<Printed>{
            {std::string("\nAn error occurred during codebase initialization: ") + text, "red"}}));
    EXPECT_FALSE(field().valid());
    EXPECT_TRUE(logged_prefix(std::string("ERROR Error in init_cmd execution: ") + text));
  }
  EXPECT_EQ(hand_backs(), 2);
}

TEST_F(InitCmd, TheResetKeyEndsItQuietly) {
  bootstrap_.block = true;
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> command = aio::spawn(init_cmd(session_.command_context()), "init command");
    const std::function<bool()> started = [this] { return bootstrap_.runs == 1; };
    co_await until(started);
    field().cancel();  // what the reset action does
    // Returns normally: the command absorbs the cancellation of its inner task instead of passing
    // it on.
    co_await command;
  }());
  EXPECT_EQ(bootstrap_.cancelled, 1);
  EXPECT_TRUE(app_.printed.empty());
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
  EXPECT_TRUE(logged("DEBUG init_cmd was cancelled by user (Ctrl+R or programmatic abort)."));
}

// The second call cancels the first run and puts its own task in the field. The first command then
// finishes while the second still blocks, and its clean-up must notice that the field is no longer
// its own: emptying it would leave the reset key nothing to cancel, and handing back would open
// the input during a run.
TEST_F(InitCmd, ASecondInitReplacesTheFirstWhichThenLeavesTheNewRunAlone) {
  bootstrap_.block = true;
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> first = aio::spawn(init_cmd(session_.command_context()), "first init");
    const std::function<bool()> first_started = [this] { return bootstrap_.runs == 1; };
    co_await until(first_started);
    aio::Task<> second = aio::spawn(init_cmd(session_.command_context()), "second init");
    const std::function<bool()> second_started = [this] { return bootstrap_.runs == 2; };
    co_await until(second_started);
    co_await first;
    // The first run ended while the second runs: the field and the input box are the second's.
    EXPECT_TRUE(field().valid());
    EXPECT_FALSE(field().done());
    EXPECT_EQ(hand_backs(), 0);
    // Only the second run is still waiting here, so this ends it normally and cancelled stays at
    // 1.
    bootstrap_.release.set();
    co_await second;
  }());
  EXPECT_EQ(bootstrap_.cancelled, 1);
  EXPECT_TRUE(logged(
      "WARNING init_cmd called while a previous init task was active. Cancelling old task."));
  EXPECT_TRUE(logged("DEBUG init_cmd was cancelled by user (Ctrl+R or programmatic abort)."));
  EXPECT_FALSE(field().valid());
  // One hand-back for two commands, made by the second.
  EXPECT_EQ(hand_backs(), 1);
}

}  // namespace
}  // namespace vilmep::testing
