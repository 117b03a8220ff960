/*
 * Checks the session state shared by the whole process: accessors throw until init_state registers
 * a SessionStore, and afterwards refer to that same object, not a copy. Each store is a local of
 * its test, so the fixture clears the registration after each body. Further tests pin the defaults
 * of a new store and its independence from others. The goal record tests use no session and cover
 * JSON conversion and copying.
 */
#include "vilmep/session/state.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;

class State : public ::testing::Test {
 protected:
  // This runs after the test body, when its local SessionStore is already destroyed. Without it,
  // the next test's init_state would throw because a state is still registered.
  void TearDown() override { internal::clear_state_for_tests(); }
};

// The message is compared as well as the type, and an exception of another type is not caught
// here, so it fails the test too.
void expect_uninitialised(const std::function<void()>& accessor) {
  try {
    accessor();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Session state has not been initialized.");
  }
}

TEST_F(State, AccessorsFailBeforeInit) {
  expect_uninitialised([] { get_state(); });
  expect_uninitialised([] { get_project_state(); });
  expect_uninitialised([] { get_chat_state(); });
  expect_uninitialised([] { get_workflow_state(); });
  expect_uninitialised([] { get_issue(); });
  EXPECT_FALSE(has_state());
}

TEST_F(State, SecondInitFailsAndKeepsTheFirstRecord) {
  SessionStore first;
  SessionStore second;
  init_state(first);
  // Passing the store that is already registered is refused just like passing another one, so
  // init_state cannot be repeated harmlessly.
  for (SessionStore* again : {&first, &second}) {
    try {
      init_state(*again);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Session state has already been initialized.");
    }
  }
  EXPECT_EQ(&get_state(), &first);
}

TEST_F(State, AccessorsHandOutTheLiveRecords) {
  SessionStore store;
  init_state(store);
  EXPECT_EQ(&get_project_state(), &store.project);
  EXPECT_EQ(&get_chat_state(), &store.chat);
  EXPECT_EQ(&get_workflow_state(), &store.workflow);
  // The write goes through one accessor and is read through two others, which works only if they
  // all reach the same issue object.
  get_workflow_state().issue->goal = "add a flag";
  EXPECT_EQ(get_issue().goal, "add a flag");
  EXPECT_EQ(get_state().workflow.issue->goal, "add a flag");
}

TEST_F(State, RecordsHaveTheirOwnContainersAndDefaults) {
  SessionStore a;
  SessionStore b;
  EXPECT_EQ(a.mcp_link_manager, nullptr);  // the entry point gives the session its own
  // The issue is held by pointer, so this compares addresses: two stores sharing one record would
  // see each other's goals.
  EXPECT_NE(a.workflow.issue, b.workflow.issue);
  a.mcp_pending_servers.insert("x");
  a.cli_options["goal"] = "g.md";
  a.project.project_files.push_back("a.py");
  EXPECT_TRUE(b.mcp_pending_servers.empty());
  EXPECT_TRUE(b.cli_options.empty());
  EXPECT_TRUE(b.project.project_files.empty());

  EXPECT_EQ(a.tui, nullptr);
  EXPECT_FALSE(a.is_eol);
  EXPECT_FALSE(a.mcp_settings_loaded);
  EXPECT_FALSE(a.project.project_config);
  EXPECT_EQ(a.usage.input_tokens, 0);
  EXPECT_EQ(a.usage.session_cost, 0.0);
  EXPECT_EQ(a.chat.thinking_level, ThinkingLevel::DEFAULT);
  const WorkflowState& w = a.workflow;
  EXPECT_EQ(w.input_mode, InputMode::COMMAND);
  EXPECT_EQ(w.workflow_mode, WorkflowMode::GOAL);
  EXPECT_FALSE(w.epic);
  EXPECT_FALSE(w.last_goal);
  EXPECT_FALSE(w.goal_status);
  // A default task handle is not valid, which is how "no goal is running" is told from a running
  // or finished one.
  EXPECT_FALSE(w.current_goal_task.valid());
  EXPECT_FALSE(w.epic_input_restoration_owned);
  EXPECT_FALSE(a.tasks.auto_login_task.valid());
  // A fresh goal record: first-group values empty, second-group keys absent.
  const Issue& issue = *w.issue;
  EXPECT_EQ(issue.thinking, ThinkingLevel::DEFAULT);
  EXPECT_FALSE(issue.yolo.get());
  EXPECT_TRUE(issue.modified_files.get().empty());
  EXPECT_FALSE(issue.clarified_goal);
  EXPECT_FALSE(issue.thinking_boost.get());
  EXPECT_FALSE(issue.checkpoint_id.get());
}

TEST_F(State, ProjectRootIsTheWorkingDirectoryAtConstruction) {
  TempDir dir;
  const fs::path before = fs::current_path();
  // The working directory must change before ProjectState is built, since the root is read at
  // construction. The check compares with current_path() because dir.path() may spell the same
  // folder differently.
  ScopedCwd cwd(dir.path());
  ProjectState project;
  EXPECT_EQ(project.project_root, fs::current_path());
  EXPECT_NE(project.project_root, before);
}

TEST(GoalRecord, RecordsConvertToAndFromTheirJsonMaps) {
  const Proposal plan{.text = "Do it",
                      .dev_time = 3,
                      .modify_files = {"a.py"},
                      .context_files = {},
                      .remove_files = {"old.py"}};
  json::Json j = plan;
  // Keys come out in the order of the struct's fields, and the empty context_files is written as
  // [] instead of being left out.
  EXPECT_EQ(json::dumps_line(j),
            R"({"text": "Do it", "dev_time": 3, "modify_files": ["a.py"], "context_files": [], )"
            R"("remove_files": ["old.py"]})");
  EXPECT_EQ(j.get<Proposal>(), plan);
  const auto delta =
      json::parse(R"({"filepath": "x", "deleted": true, "explanation": "gone"})").get<FileDelta>();
  EXPECT_EQ(delta, (FileDelta{"x", true, "gone"}));
  // The keys deleted and explanation are absent here; the conversion throws and does not fill in
  // defaults.
  EXPECT_THROW(json::parse(R"({"filepath": "x"})").get<FileDelta>(), json::Json::exception);
}

TEST(GoalRecord, GuardedFieldsCopyTheirValues) {
  Issue a;
  a.modified_files.update([](auto& files) { files.insert("a.py"); });
  a.yolo.set(true);
  Issue b = a;
  // The copy was made before this update, so b.py must appear in b only, while a.py and the yolo
  // flag came over with the copy.
  b.modified_files.update([](auto& files) { files.insert("b.py"); });
  EXPECT_EQ(a.modified_files.get(), (std::set<std::string>{"a.py"}));
  EXPECT_EQ(b.modified_files.get(), (std::set<std::string>{"a.py", "b.py"}));
  EXPECT_TRUE(b.yolo.get());
  EXPECT_EQ(a.current_goal_text(), "");
  a.goal = "typed";
  // A clarified goal that is present but empty counts as none, so the typed goal is still
  // returned; once it holds "clear", it takes precedence.
  a.clarified_goal = "";
  EXPECT_EQ(a.current_goal_text(), "typed");
  a.clarified_goal = "clear";
  EXPECT_EQ(a.current_goal_text(), "clear");
}

}  // namespace
}  // namespace vilmep
