// /reindex with the real file-list refresh in a temporary project and an in-process stand-in for
// the index refresh.
#include "vilmep/command_handlers/reindex_cmd.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/vilmep/command_handlers/command_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::reindex_cmd;

const Printed kUpToDate = {"\nCodebase index is up-to-date.", "green"};

// Replaces the index refresh: it counts its runs, notes the file list it finds, waits on the event
// if told to block, and then returns whatever report the test has set. A default report counts as
// a full success.
struct FakeDigest {
  int runs = 0;
  std::vector<std::string> files_seen;
  bool block = false;
  aio::Event release;

  DigestReport report;

  aio::Awaitable<DigestReport> run() {
    ++runs;
    // Copied as the run starts, so a test can tell that the file list had been refreshed by then.
    files_seen = get_project_state().project_files;
    if (block) co_await release.wait();
    co_return report;
  }
};

class ReindexCmd : public CommandTaskTest {
 protected:
  ReindexCmd() {
    write_file(dir_ / "src/a.txt", "a");
    // The operation refers to digest_ itself, so a test can still change its report or its
    // blocking after the fixture is built.
    install({.codebase_digest = [this] { return digest_.run(); }});
  }
  // Returns the session's slot by reference, so a test can watch the running task and cancel it
  // there. The slot is expected to be invalid again once the command is over.
  aio::Task<>& field() { return get_state().tasks.current_reindex_task; }
  FakeDigest digest_;
};

TEST_F(ReindexCmd, RefreshesTheFileListThenTheIndex) {
  aio::run(reindex_cmd(session_.command_context()));
  EXPECT_EQ(digest_.runs, 1);
  EXPECT_EQ(digest_.files_seen, (std::vector<std::string>{"src/a.txt"}));
  EXPECT_EQ(app_.printed, (std::vector<Printed>{kUpToDate}));
  EXPECT_EQ(app_.calls, (std::vector<Call>{{"disable_input", "Updating codebase index"},
                                           {"enable_input", ""}}));
  EXPECT_FALSE(field().valid());
}

TEST_F(ReindexCmd, FilesLeftUnsummarisedAreNoUpToDateIndex) {
  // One failed file among three is enough to withhold the up-to-date line, even though the refresh
  // itself returned normally.
  digest_.report = DigestReport{.summarised = 2, .failed = 1, .failure_cause = "model down"};
  aio::run(reindex_cmd(session_.command_context()));
  EXPECT_EQ(digest_.runs, 1);
  EXPECT_TRUE(app_.printed.empty());
}

TEST_F(ReindexCmd, ASecondReindexWhileOneRunsIsRefused) {
  // Holds the first run inside the index refresh; otherwise it could finish before the second
  // command is tried.
  digest_.block = true;
  // The captures live in the lambda object, not in the coroutine frame. Calling it inside the
  // aio::run expression keeps that temporary alive until the coroutine has finished.
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> first = aio::spawn(reindex_cmd(session_.command_context()), "first reindex");
    const std::function<bool()> running = [this] { return digest_.runs == 1; };
    co_await until(running);
    co_await reindex_cmd(session_.command_context());
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{{"\nCodebase index update already in progress.", "yellow"}}));
    // The refused command must not hand the input back, because the first one still holds it. The
    // single hand-back comes when the first one ends.
    EXPECT_EQ(hand_backs(), 0);
    digest_.release.set();
    co_await first;
  }());
  EXPECT_EQ(digest_.runs, 1);
  EXPECT_EQ(app_.printed.back(), kUpToDate);
  EXPECT_EQ(hand_backs(), 1);
  EXPECT_FALSE(field().valid());
}

TEST_F(ReindexCmd, AFailingFileListStopsBeforeTheIndexRefresh) {
  // A number where the ignore list belongs makes the file-list refresh fail, so the digest must
  // never start.
  get_project_state().project_config = json::parse(R"({"ignore_files": 5})");
  aio::run(reindex_cmd(session_.command_context()));
  EXPECT_EQ(digest_.runs, 0);
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{{"\nAn error occurred while updating the codebase index.", "red"}}));
  EXPECT_TRUE(logged_prefix("ERROR Error during /reindex command"));
  EXPECT_FALSE(field().valid());
  EXPECT_EQ(hand_backs(), 1);
}

TEST_F(ReindexCmd, TheResetKeyStopsItAtAnyPoint) {
  digest_.block = true;
  // The first pass cancels while the task is in its slot but the digest has not begun, the second
  // while the digest is blocked. The fixture is shared by both, hence the resets of the run count
  // and the calls.
  for (int index_started : {0, 1}) {
    SCOPED_TRACE(index_started ? "during the index refresh" : "as soon as the task is published");
    digest_.runs = 0;
    app_.calls.clear();
    aio::run([this, index_started]() -> aio::Awaitable<void> {
      aio::Task<> command = aio::spawn(reindex_cmd(session_.command_context()), "reindex");
      const std::function<bool()> moment = [this, index_started] {
        return field().valid() && digest_.runs == index_started;
      };
      co_await until(moment);
      field().cancel();  // what the reset action does
      // Only the inner task was cancelled. The command absorbs that, so this await returns without
      // an exception and the input is handed back.
      co_await command;
    }());
    EXPECT_EQ(digest_.runs, index_started);
    EXPECT_TRUE(app_.printed.empty());
    EXPECT_FALSE(field().valid());
    EXPECT_EQ(hand_backs(), 1);
    EXPECT_TRUE(logged("DEBUG reindex_cmd was cancelled."));
  }
}

}  // namespace
}  // namespace vilmep::testing
