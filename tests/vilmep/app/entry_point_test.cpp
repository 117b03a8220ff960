#include "vilmep/app/entry_point.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vilmep::testing::LogCapture;
using vilmep::testing::ScopedCwd;
using vilmep::testing::TempDir;

// Collects what run_session writes to its error stream.
class ErrorStream {
 public:
  ErrorStream() : file_(open_memstream(&data_, &size_)) {}
  ~ErrorStream() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

class EntryPointTest : public ::testing::Test {
 protected:
  EntryPointTest() : cwd_(dir_.path()) {}
  ~EntryPointTest() override { internal::clear_state_for_tests(); }

  TempDir dir_;
  ScopedCwd cwd_;
  SessionStore store_;
  ErrorStream err_;
};

// The application adds to the usage totals while it runs and exits normally.
int spend(SessionStore& store) {
  store.usage.input_tokens += 1200;
  store.usage.output_tokens += 300;
  store.usage.session_cost += 0.125;
  store.usage.total_dev_time += 3;
  return 0;
}

TEST_F(EntryPointTest, RegistersTheRecordRunsTheAppAndAppendsOneUsageLine) {
  store_.cli_options["usage"] = "out/u.jsonl";
  bool registered = false;
  const int status = run_session(
      store_,
      [&registered](SessionStore& store) {
        registered = &get_state() == &store;
        return spend(store);
      },
      err_.file());
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(registered);
  EXPECT_EQ(err_.text(), "");
  const std::vector<std::string> lines = text::splitlines(files::read_file(dir_ / "out/u.jsonl"));
  ASSERT_EQ(lines.size(), 1u);
  const json::Json record = json::Json::parse(lines[0]);
  EXPECT_EQ(record["input_tokens"], 1200);
  EXPECT_EQ(record["output_tokens"], 300);
  EXPECT_EQ(record["cost"], 0.12);
  EXPECT_EQ(record["dev_time"], 3.0);
}

// Each session gets an open MCP link manager of its own before the application starts; one the
// caller set is kept.
TEST_F(EntryPointTest, GivesTheSessionItsOwnOpenMcpLinkManager) {
  auto open_manager = [](SessionStore& store) {
    return store.mcp_link_manager != nullptr && store.mcp_link_manager->is_open() ? 0 : 7;
  };
  ASSERT_EQ(store_.mcp_link_manager, nullptr);
  EXPECT_EQ(run_session(store_, open_manager, err_.file()), 0);
  const std::shared_ptr<MCPLinkManager> first = store_.mcp_link_manager;
  internal::clear_state_for_tests();
  SessionStore second;
  EXPECT_EQ(run_session(second, open_manager, err_.file()), 0);
  EXPECT_NE(second.mcp_link_manager, first);
  internal::clear_state_for_tests();
  const auto given = std::make_shared<MCPLinkManager>();
  SessionStore third;
  third.mcp_link_manager = given;
  EXPECT_EQ(run_session(third, open_manager, err_.file()), 0);
  EXPECT_EQ(third.mcp_link_manager, given);
}

TEST_F(EntryPointTest, AnErrorOfTheAppIsReportedAndTheUsageLineStillWritten) {
  store_.cli_options["usage"] = "u.jsonl";
  LogCapture log;
  const int status = run_session(
      store_,
      [](SessionStore& store) -> int {
        spend(store);
        throw std::runtime_error("screen lost \x1b]0;owned\x07in 'a\u202eb'");
      },
      err_.file());
  EXPECT_EQ(status, 1);
  // The error's text may quote what a file or a peer held: no escape sequence reaches the stream.
  EXPECT_EQ(err_.text(), "Error: screen lost in 'a\\u202eb'\n");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_THAT(log.lines()[0], HasSubstr("ERROR The application ended with an error"));
  EXPECT_THAT(log.lines()[0], HasSubstr("screen lost"));
  EXPECT_EQ(text::splitlines(files::read_file(dir_ / "u.jsonl")).size(), 1u);
}

TEST_F(EntryPointTest, WithoutAUsagePathNothingIsWrittenAndTheStatusIsZero) {
  for (const json::Json& usage : {json::Json(), json::Json("")}) {
    SCOPED_TRACE(usage.dump());
    internal::clear_state_for_tests();
    SessionStore store;
    if (!usage.is_null()) store.cli_options["usage"] = usage;
    LogCapture log;
    EXPECT_EQ(run_session(store, spend, err_.file()), 0);
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(err_.text(), "");
}

// A usage file that cannot be written (a link to nowhere, a folder, a file where a folder should
// be) is said on the error stream with its cause; the run's status stays what it was.
TEST_F(EntryPointTest, AUsageFileThatCannotBeWrittenIsSaid) {
  vilmep::testing::write_file(dir_ / "blocked", "a file where a folder is needed");
  fs::create_symlink(dir_ / "gone" / "u.jsonl", dir_ / "dangling.jsonl");
  fs::create_directory(dir_ / "folder.jsonl");
  struct Case {
    std::string path;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {(dir_ / "dangling.jsonl").string(), "No such file or directory"},
      {(dir_ / "folder.jsonl").string(), "Is a directory"},
      {"blocked/u.jsonl", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    internal::clear_state_for_tests();
    SessionStore store;
    store.cli_options["usage"] = c.path;
    LogCapture log;
    ErrorStream err;
    EXPECT_EQ(run_session(store, spend, err.file()), 0);
    EXPECT_THAT(err.text(), ::testing::StartsWith("vilmep: usage not saved to " + c.path + ": "));
    EXPECT_THAT(err.text(), HasSubstr(c.cause));
    EXPECT_TRUE(err.text().ends_with("\n"));
  }
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST(UnattendedGoalStatus, NonZeroOnlyForAnUnsuccessfulOrUncommittedGoalRunWithExit) {
  struct Case {
    const char* options;
    std::optional<GoalStatus> goal_status;
    int status;
    std::string not_committed = "";
    bool staging_behind = false;
  };
  const std::vector<Case> cases = {
      {R"({"goal":"/g.md","exit":true})", GoalStatus::SUCCESS, 0},
      // A success whose due commit was not made has a status of its own.
      {R"({"goal":"/g.md","exit":true})", GoalStatus::SUCCESS, 3, "a merge is in progress"},
      // So has one whose commit was made with the staging area left behind.
      {R"({"goal":"/g.md","exit":true})", GoalStatus::SUCCESS, 3, "", true},
      {R"({"goal":"/g.md","exit":true})", GoalStatus::FAILURE, 1, "a merge is in progress"},
      {R"({"goal":"/g.md"})", GoalStatus::SUCCESS, 0, "a merge is in progress"},
      {R"({"goal":"/g.md","exit":true})", GoalStatus::FAILURE, 1},
      {R"({"goal":"/g.md","exit":true})", GoalStatus::CANCELLED, 1},
      {R"({"goal":"/g.md","exit":true})", std::nullopt, 1},
      {R"({"goal":"/g.md"})", GoalStatus::FAILURE, 0},
      {R"({"exit":true})", GoalStatus::FAILURE, 0},
      {R"({})", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    SessionStore store;
    store.cli_options = json::Json::parse(c.options);
    store.workflow.goal_status = c.goal_status;
    store.workflow.goal_not_committed = c.not_committed;
    store.workflow.goal_staging_behind = c.staging_behind;
    EXPECT_EQ(unattended_goal_status(store), c.status);
  }
}

// Whatever ended the application (a quit, a stop signal, the shutdown's bound), an unattended
// goal's run ends with the goal's status; an error's 1 stands, and other runs keep the signal's.
TEST(EntryPoint, AnUnattendedRunEndsWithItsGoalsStatusWhateverEndedTheApplication) {
  struct Case {
    std::string options;
    std::optional<GoalStatus> goal_status;
    int app_status;
    int status;
  };
  const std::vector<Case> cases = {
      {R"({"goal":"/g.md","exit":true})", std::nullopt, 0, 1},
      {R"({"goal":"/g.md","exit":true})", std::nullopt, 128 + 15, 1},
      {R"({"goal":"/g.md","exit":true})", GoalStatus::CANCELLED, 128 + 1, 1},
      {R"({"goal":"/g.md","exit":true})", GoalStatus::SUCCESS, 128 + 15, 0},
      {R"({"goal":"/g.md","exit":true})", GoalStatus::SUCCESS, 1, 1},
      {R"({"goal":"/g.md"})", std::nullopt, 128 + 15, 128 + 15},
      {R"({})", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + " " + std::to_string(c.app_status));
    SessionStore store;
    store.cli_options = json::Json::parse(c.options);
    store.workflow.goal_status = c.goal_status;
    EXPECT_EQ(session_exit_status(store, c.app_status), c.status);
  }
}

}  // namespace
}  // namespace vilmep
