// The goal's start is the version it builds on: a write, a patch or a delete of a file that now
// holds neither what it held at the goal's start nor what the goal last wrote or read there is
// refused, read or not through a tool (the model may have seen the file only in its prompt), in
// a git repository and without one. The file keeps the other writer's content. And a write that
// what must learn of it first refuses does not happen.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/files/files.hpp"

#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/pattern_substitute.hpp"
#include "vilmep/ai/tools/remove_file.hpp"
#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/ai/tools/view_file.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/project_writes.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct EditCall {
  std::string name;
  std::function<std::string()> call;
  std::string done;     // how the answer starts when it went ahead
  std::string refused;  // a piece of the answer when it was refused
};

std::vector<EditCall> edit_calls() {
  return {
      {"save_file",
       [] {
         return ai::tools::save_file({{"filepath", "api.py"}, {"contents", "model\n"}});
       },
       "Successfully wrote", "the file changed since you last read it"},
      {"patch_file",
       [] {
         return ai::tools::patch_file(
             {{"filepath", "api.py"}, {"old_string", "def"}, {"new_string", "async def"}});
       },
       "Successfully performed", "changed since you last read it"},
      {"pattern_substitute",
       [] {
         return ai::tools::pattern_substitute(
             {{"filepath", "api.py"}, {"regex_pattern", "def"}, {"replace_string", "async def"}});
       },
       "Successfully performed", "changed since you last read it"},
      {"remove_file",
       [] {
         return ai::tools::remove_file({{"filepath", "api.py"}}, ai::RequestContext{});
       },
       "Successfully deleted", "changed since you last read it"},
  };
}

class LostUpdateTest : public FileToolTest {
 protected:
  void start_goal(bool with_git) {
    issue() = Issue{};
    const fs::path root = dir_.path();
    issue().list_project_files = [root] {
      std::vector<std::string> out;
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), root).string());
      return out;
    };
    issue().start_snapshot = std::make_shared<const WorkTreeSnapshot>(
        WorkTreeSnapshot::take(root, issue().list_project_files));
    EXPECT_EQ(issue().start_snapshot->through_git(), with_git);
  }
};

TEST_F(LostUpdateTest, AnEditOverTheUsersSaveSinceTheGoalsStartIsRefusedReadOrNot) {
  struct Case {
    std::string what;
    bool users_save;  // the user saves api.py after the goal started
    bool read_after;  // the model reads it through view_file after that
    bool goes_ahead;
  };
  const std::vector<Case> cases = {
      {"as at the start, seen only in the prompt", false, false, true},
      {"the user's save, seen only in the prompt", true, false, false},
      {"the user's save, read again", true, true, true},
  };
  GitSandbox git;
  for (const bool with_git : {false, true}) {
    if (with_git) git.init(dir_.path());
    for (const EditCall& tool : edit_calls()) {
      for (const Case& c : cases) {
        SCOPED_TRACE(tool.name + ", " + c.what + (with_git ? ", with git" : ", without git"));
        put("api.py", "def get():\n    pass\n");
        start_goal(with_git);
        if (c.users_save) put("api.py", "def get():\n    pass\n# the user's line\n");
        if (c.read_after) ai::tools::view_file({{"filepath", "api.py"}});
        const std::string before = bytes_of("api.py");
        const std::string answer = tool.call();
        if (c.goes_ahead) {
          EXPECT_THAT(answer, ::testing::StartsWith(tool.done));
        } else {
          EXPECT_THAT(answer, HasSubstr(tool.refused));
          EXPECT_EQ(bytes_of("api.py"), before);
          EXPECT_TRUE(issue().modified_files.get().empty());
        }
      }
    }
  }
}

// Any view is a read of the whole file as it was then, whatever its answer showed: a window, the
// first 2,000 lines of a longer file, or no line at all of a file too long for any answer. Every
// edit then lands on the unchanged file, and is refused once someone changed it after the view.
TEST_F(LostUpdateTest, AViewOfAnyWindowIsAReadOfTheWholeFile) {
  const auto lines = [](int count, std::size_t width) {
    std::string text = "def get():\n    pass\n";
    for (int i = 0; i < count; ++i) {
      std::string line = "# line " + std::to_string(i) + " ";
      text += line + std::string(width - std::min(width, line.size()), '-') + "\n";
    }
    return text;
  };
  struct Case {
    std::string what;
    std::string content;
    json::Json window;  // view_file's line arguments
  };
  const std::vector<Case> cases = {
      {"lines 3 to 5 of a short file", lines(30, 10), {{"start_line", 3}, {"end_line", 5}}},
      {"a file longer than an answer's 2,000 lines", lines(2500, 10), json::Json::object()},
      {"a file longer than an answer's 50,000 characters", lines(1500, 60), json::Json::object()},
      {"a window of a file over 50,000 characters", lines(1500, 60), {{"end_line", 2}}},
  };
  ASSERT_GT(cases[2].content.size(), 50000u);
  for (const EditCall& tool : edit_calls()) {
    for (const Case& c : cases) {
      for (const bool changed_after : {false, true}) {
        SCOPED_TRACE(tool.name + ", " + c.what + (changed_after ? ", changed after" : ""));
        put("api.py", c.content);
        start_goal(/*with_git=*/false);
        json::Json view = c.window;
        view["filepath"] = "api.py";
        ai::tools::view_file(view);
        if (changed_after) put("api.py", c.content + "# the user's line\n");
        const std::string before = bytes_of("api.py");
        const std::string answer = tool.call();
        if (!changed_after) {
          EXPECT_THAT(answer, ::testing::StartsWith(tool.done));
          continue;
        }
        EXPECT_THAT(answer, HasSubstr(tool.refused));
        EXPECT_EQ(bytes_of("api.py"), before);
      }
    }
  }
}

// The goal's own last write counts, also where the file no longer holds its start; what the
// model's own command (a formatter) left there is read first, for an edit as for a save.
TEST_F(LostUpdateTest, TheGoalsOwnWriteIsNoLostUpdate) {
  put("api.py", "def get():\n    pass\n");
  start_goal(/*with_git=*/false);
  const ShellResult formatted = aio::run(run_shell_command(
      "printf 'def get():\\n    return None\\n' > api.py", {.origin = CommandOrigin::kModel}));
  ASSERT_EQ(formatted.returncode, 0) << formatted.stderr_text;
  EXPECT_THAT(
      ai::tools::patch_file({{"filepath", "api.py"}, {"old_string", "get"}, {"new_string", "put"}}),
      HasSubstr("changed since you last read it"));
  ai::tools::view_file({{"filepath", "api.py"}});
  EXPECT_EQ(
      ai::tools::patch_file({{"filepath", "api.py"}, {"old_string", "get"}, {"new_string", "put"}}),
      "Successfully performed 1 replacements in 'api.py'.");
  EXPECT_EQ(ai::tools::save_file({{"filepath", "api.py"}, {"contents", "def put():\n"}}),
            "Successfully wrote to file: api.py");
  EXPECT_EQ(ai::tools::patch_file(
                {{"filepath", "api.py"}, {"old_string", "put"}, {"new_string", "post"}}),
            "Successfully performed 1 replacements in 'api.py'.");
  put("api.py", "def post():\n# the user's line\n");
  EXPECT_THAT(ai::tools::remove_file({{"filepath", "api.py"}}, ai::RequestContext{}),
              HasSubstr("Nothing was deleted."));
  EXPECT_EQ(bytes_of("api.py"), "def post():\n# the user's line\n");
}

// A whole-file write needs a read after the file's last change, whoever made it: what the goal
// started with (given in its context), a view, or the goal's own last write count as read; a file
// someone else made during the goal, or anyone changed since, is read again first.
TEST_F(LostUpdateTest, AWholeFileWriteNeedsAReadAfterTheFilesLastChange) {
  const auto shell = [](const std::string& command, CommandOrigin origin) {
    const ShellResult r = aio::run(run_shell_command(command, {.origin = origin}));
    EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  };
  struct Case {
    std::string what;
    bool at_start;  // api.py is there when the goal starts
    std::function<void()> meanwhile;
    bool goes_ahead_unread;
  };
  const std::vector<Case> cases = {
      {"as at the start", true, [] {}, true},
      {"absent: made by the save", false, [] {}, true},
      {"the goal's own earlier write", true,
       [] {
         ai::tools::save_file({{"filepath", "api.py"}, {"contents", "mine\n"}});
       },
       true},
      {"the user's save", true, [&] { put("api.py", "the user's\n"); }, false},
      {"made by the user", false, [&] { put("api.py", "the user's\n"); }, false},
      {"the model's command rewrote it", true,
       [&] { shell("echo formatted > api.py", CommandOrigin::kModel); }, false},
      {"made by the model's command", false,
       [&] { shell("echo generated > api.py", CommandOrigin::kModel); }, false},
      {"the project's command rewrote it", true,
       [&] { shell("echo formatted > api.py", CommandOrigin::kProject); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_.path() / "api.py");
    if (c.at_start) put("api.py", "def get():\n    pass\n");
    start_goal(/*with_git=*/false);
    const files::UniqueFd root(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    issue().start_stats = std::make_shared<const ProjectStats>(ProjectStats::take(root.get()));
    c.meanwhile();
    const bool existed = fs::exists(dir_.path() / "api.py");
    const std::string before = existed ? bytes_of("api.py") : "";
    const json::Json save = {{"filepath", "api.py"}, {"contents", "model\n"}};
    if (c.goes_ahead_unread) {
      EXPECT_EQ(ai::tools::save_file(save), "Successfully wrote to file: api.py");
      EXPECT_EQ(bytes_of("api.py"), "model\n");
      continue;
    }
    EXPECT_THAT(ai::tools::save_file(save), HasSubstr("the file changed since you last read it"));
    EXPECT_EQ(bytes_of("api.py"), before);
    ai::tools::view_file({{"filepath", "api.py"}});
    EXPECT_EQ(ai::tools::save_file(save), "Successfully wrote to file: api.py");
    EXPECT_EQ(bytes_of("api.py"), "model\n");
  }
}

// What must learn of a write before it lands (write_record/project_writes.hpp) may refuse it: no
// file tool then writes or removes the file, each says why, and a command's report is applied
// nowhere, saying why.
TEST_F(LostUpdateTest, AWriteRefusedBeforeItLandsDoesNotHappen) {
  const std::string why = "the servers that load it could not be stopped";
  std::vector<std::vector<std::string>> asked;
  const BeforeProjectWritesHook hook([&](std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    asked.push_back(paths);
    return why;
  });
  put("api.py", "def get():\n    pass\n");
  start_goal(/*with_git=*/false);
  for (const EditCall& tool : edit_calls()) {
    SCOPED_TRACE(tool.name);
    EXPECT_THAT(tool.call(), HasSubstr(why));
    EXPECT_EQ(bytes_of("api.py"), "def get():\n    pass\n");
  }
  const ShellResult ran = aio::run(
      run_shell_command("echo x > api.py && echo y > new.py", {.origin = CommandOrigin::kModel}));
  EXPECT_EQ(ran.returncode, 0) << ran.stderr_text;
  EXPECT_THAT(ran.not_applied, HasSubstr(why));
  EXPECT_EQ(bytes_of("api.py"), "def get():\n    pass\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "new.py"));
  // Each tool asks once, and the report once for all its paths.
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{
                       {"api.py"}, {"api.py"}, {"api.py"}, {"api.py"}, {"api.py", "new.py"}}));
}

}  // namespace
}  // namespace vilmep::testing
