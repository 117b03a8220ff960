// The file removal tool and the deletion gate in a temporary project with a current checkpoint:
// what is removed, copied and recorded, and every refusal.
#include "vilmep/ai/tools/remove_file.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;
using Paths = std::optional<std::vector<std::string>>;

// A project with src/a.py, src/b.py, a folder, links in and out, and a current checkpoint.
struct Project {
  Project() {
    write_file(dir / "src/a.py", "a\n");
    write_file(dir / "src/b.py", "b\n");
    fs::create_directories(dir / "folder");
    write_file(outside / "x.py", "x\n");
    fs::create_symlink(dir / "src/a.py", dir / "link_in.py");
    fs::create_symlink(outside / "x.py", dir / "link_out.py");
    fs::create_directory_symlink(dir / "src", dir / "srclink");
    checkpoint = create_new_checkpoint();
  }
  fs::path copy_of(const std::string& relative) const {
    return dir / ".vilmep/checkpoints" / checkpoint / "files" / relative;
  }
  std::string manifest() const {
    return testing::read_file(dir / ".vilmep/checkpoints" / checkpoint /
                              "checkpoint_manifest.jsonl");
  }

  TempDir dir;
  TempDir outside;
  SessionFixture session{dir.path()};
  std::string checkpoint;
};

// The plan's deletion list.
Paths plan(std::vector<std::string> paths) {
  return paths;
}

std::string remove_with_gate(const Paths& gate, const std::string& filepath) {
  const RequestContext context = RequestContext::for_request(goal_deletion_authorization(gate));
  return remove_file({{"filepath", filepath}}, context);
}

TEST(RemoveFileTest, RemovesOnlyWhatTheGateAndTheProjectAllow) {
  const std::string unauthorized(kUnauthorizedDeleteMessage);
  const struct {
    const char* what;
    Paths gate;
    std::string filepath;
    std::string answer;
    std::optional<std::string> removed;  // project-relative path of the file that went
  } cases[] = {
      {"no gate", std::nullopt, "src/a.py", "Successfully deleted file: src/a.py", "src/a.py"},
      {"an empty plan allows nothing", plan({}), "src/a.py", unauthorized, std::nullopt},
      {"a planned path", plan({"src/a.py"}), "src/a.py", "Successfully deleted file: src/a.py",
       "src/a.py"},
      {"the planned path with ./", plan({"src/a.py"}), "./src/a.py",
       "Successfully deleted file: ./src/a.py", "src/a.py"},
      {"the planned path through ..", plan({"src/a.py"}), "src/../src/a.py",
       "Successfully deleted file: src/../src/a.py", "src/a.py"},
      {"a plan entry written with ./", plan({"./src/a.py"}), "src/a.py",
       "Successfully deleted file: src/a.py", "src/a.py"},
      {"a path the plan does not name", plan({"src/a.py"}), "src/b.py", unauthorized, std::nullopt},
      {"paths differ in letter case", plan({"src/A.py"}), "src/a.py", unauthorized, std::nullopt},
      {"through a folder link to a planned path", plan({"src/a.py"}), "srclink/a.py",
       "Successfully deleted file: srclink/a.py", "src/a.py"},
      {"a link to a file inside", std::nullopt, "link_in.py",
       "Error deleting file 'link_in.py': symlinks cannot be deleted.", std::nullopt},
      {"a link to a file outside", std::nullopt, "link_out.py",
       "Error deleting file 'link_out.py': symlinks cannot be deleted.", std::nullopt},
      {"a path that climbs out", std::nullopt, "../x.py",
       "Error deleting file '../x.py': path is outside the project root or unsafe.", std::nullopt},
      {"the project root", std::nullopt, ".",
       "Error deleting file '.': path is outside the project root or unsafe.", std::nullopt},
      {"an empty path", std::nullopt, "",
       "Error deleting file '': path is outside the project root or unsafe.", std::nullopt},
      {"a missing file", std::nullopt, "src/none.py", "Error: File not found at 'src/none.py'",
       std::nullopt},
      {"a folder", plan({"folder"}), "folder", "Error: File not found at 'folder'", std::nullopt},
  };
  for (const auto& c : cases) {
    Project project;
    EXPECT_EQ(remove_with_gate(c.gate, c.filepath), c.answer) << c.what;
    const std::set<std::string> modified = get_issue().modified_files.get();
    for (const char* file : {"src/a.py", "src/b.py"}) {
      EXPECT_EQ(fs::exists(project.dir / file), c.removed != file) << c.what << ": " << file;
    }
    for (const char* link : {"link_in.py", "link_out.py", "srclink"}) {
      EXPECT_TRUE(fs::is_symlink(project.dir / link)) << c.what << ": " << link;
    }
    EXPECT_TRUE(fs::exists(project.outside / "x.py")) << c.what;
    if (c.removed) {
      EXPECT_EQ(modified, std::set<std::string>{*c.removed}) << c.what;
      EXPECT_EQ(testing::read_file(project.copy_of(*c.removed)), "a\n") << c.what;
    } else {
      EXPECT_TRUE(modified.empty()) << c.what;
      EXPECT_FALSE(fs::exists(project.copy_of("src/a.py"))) << c.what;
      EXPECT_FALSE(fs::exists(project.copy_of("src/b.py"))) << c.what;
    }
  }
}

TEST(RemoveFileTest, CheckpointsAPlannedPathBeforeFindingNoFileThere) {
  Project project;
  EXPECT_EQ(remove_with_gate(plan({"folder"}), "folder"), "Error: File not found at 'folder'");
  EXPECT_TRUE(fs::is_directory(project.dir / "folder"));
  EXPECT_EQ(project.manifest(), "{\"filepath\": \"folder\", \"is_new\": true}\n");
}

TEST(RemoveFileTest, TheGateKeepsOnlySafePathsOnceEach) {
  Project project;
  const std::string outside = (project.outside / "x.py").string();
  EXPECT_EQ(goal_deletion_authorization(std::nullopt), std::nullopt);
  EXPECT_EQ(goal_deletion_authorization(plan(
                {"src/a.py", "./src/a.py", "srclink/b.py", outside, "../x.py", ".", "link_in.py"})),
            (std::set<std::string>{"src/a.py", "src/b.py"}));
}

TEST(RemoveFileTest, LogsTheCallAndTheOutcome) {
  Project project;
  LogCapture log;
  remove_with_gate(std::nullopt, "src/b.py");
  remove_with_gate(plan({}), "src/a.py");
  std::vector<std::string> tool_lines;
  for (const std::string& line : log.lines()) {
    if (line.find("[TOOL]") != std::string::npos) tool_lines.push_back(line);
  }
  EXPECT_EQ(tool_lines, (std::vector<std::string>{
                            "INFO [TOOL] remove_file('src/b.py')",
                            "INFO [TOOL] remove_file : Successfully deleted file: src/b.py",
                            "INFO [TOOL] remove_file('src/a.py')",
                        }));
}

TEST(RemoveFileTest, AFailureBecomesTheErrorTextAtErrorLevel) {
  LogCapture log;
  // No session record: reading the project root fails inside the tool.
  EXPECT_EQ(remove_file({{"filepath", "src/a.py"}}, RequestContext{}),
            "Error deleting file 'src/a.py': Session state has not been initialized.");
  EXPECT_EQ(log.lines().back(),
            "ERROR [TOOL] remove_file : Error deleting file 'src/a.py': Session state has not been "
            "initialized.");
  EXPECT_THROW(remove_file(json::Json::object(), RequestContext{}), std::invalid_argument);
  EXPECT_THROW(remove_file({{"filepath", "a"}, {"force", true}}, RequestContext{}),
               std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::ai::tools
