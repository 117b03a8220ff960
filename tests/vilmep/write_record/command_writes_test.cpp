// What a command that writes a git project directly (one a person approved) left, as the goal's
// record learns it from the look before and after the command: real commands through /bin/sh in
// real repositories, each case in a project of its own whose goal began before.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/digest.hpp"
#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using Digests = std::map<std::string, std::optional<std::string>>;

// What the goal's record says the goal and the project's commands did.
struct Record {
  Digests written;
  std::set<std::string> outputs;
  std::map<std::string, std::uint32_t> modes;  // permission bits
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& record) {
  out << "written:";
  for (const auto& [path, digest] : record.written)
    out << " " << path << (digest ? "" : " (removed)");
  out << "; outputs:";
  for (const std::string& path : record.outputs)
    out << " " << path;
  out << "; modes:";
  for (const auto& [path, mode] : record.modes)
    out << " " << path << "=" << std::oct << mode << std::dec;
  return out;
}

std::optional<std::string> digest(const std::string& text) {
  return crypto::sha256(text);
}

// A committed project whose goal has begun: README, a.txt, b.txt, tool.sh, src/deep/c.txt, and
// keep.log, which git tracks though its rules ignore *.log; old.log and new.txt lie there
// untracked, the one ignored, the other not.
class Project {
 public:
  Project() {
    git_.init(dir_.path());
    write_file(dir_ / ".gitignore", "*.log\n");
    for (const char* name : {"a.txt", "b.txt", "tool.sh", "src/deep/c.txt", "keep.log"})
      write_file(dir_ / name, std::string(name) + "\n");
    git_.run(dir_.path(), {"add", "-A"});
    git_.run(dir_.path(), {"add", "-f", "keep.log"});
    git_.run(dir_.path(), {"commit", "-q", "-m", "start"});
    write_file(dir_ / "old.log", "old\n");
    write_file(dir_ / "new.txt", "new\n");
    const files::UniqueFd root(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    issue_.start_stats = std::make_shared<const ProjectStats>(ProjectStats::take(root.get()));
    issue_.start_snapshot =
        std::make_shared<const WorkTreeSnapshot>(WorkTreeSnapshot::take(dir_.path(), {}));
  }

  const fs::path& root() const { return dir_.path(); }
  Issue& issue() { return issue_; }

  // A tool of the goal writes `text` to `path`.
  void goal_writes(const std::string& path, const std::string& text) {
    write_file(dir_ / path, text);
    note_goal_write(issue_, path, text);
  }

  // `command` runs as an approved command does, with the look before and after it.
  void run(const std::string& command, CommandOrigin origin, std::stop_token stop = {}) {
    const BeforeCommand before = look_before_command(issue_, dir_.path());
    const process::Result ran =
        process::run({.argv = {"/bin/sh", "-c", command}, .cwd = dir_.path().string()});
    ASSERT_EQ(ran.returncode, 0) << command << ": " << ran.err;
    note_command_writes(issue_, dir_.path(), before, origin, std::move(stop));
  }

  Record record() const {
    return {issue_.written_files.get(), issue_.project_outputs.get(), issue_.modes_set.get()};
  }

 private:
  GitSandbox git_;
  TempDir dir_;
  Issue issue_;
};

struct Case {
  std::string what;
  std::function<void(Project&)> before;  // after the goal began, before the command
  std::string command;
  CommandOrigin origin = CommandOrigin::kModel;
  Record expected;
};

TEST(CommandWrites, TheGoalsRecordTakesWhatTheCommandChangedByContent) {
  const auto nothing = [](Project&) {};
  const std::vector<Case> cases = {
      {"a rewrite with the same bytes is no change", nothing, "printf 'a.txt\\n' > a.txt"},
      {"a start file the model's command changed becomes the goal's",
       nothing,
       "printf 'c2\\n' > src/deep/c.txt",
       CommandOrigin::kModel,
       {.written = {{"src/deep/c.txt", digest("c2\n")}}}},
      {"a file the project's command made is its output",
       nothing,
       "printf 'r\\n' > report.txt",
       CommandOrigin::kProject,
       {.outputs = {"report.txt"}}},
      {"a file the command removed is the goal's removal",
       nothing,
       "rm b.txt",
       CommandOrigin::kModel,
       {.written = {{"b.txt", std::nullopt}}}},
      {"a link the command made is the goal's",
       nothing,
       "ln -s a.txt link",
       CommandOrigin::kModel,
       {.written = {{"link", digest("a.txt\n")}}}},
      {"a file git ignores is not the project's", nothing,
       "printf 'x\\n' > run.log && printf 'x\\n' >> old.log"},
      {"a tracked file stays the project's whatever the ignore rules say",
       nothing,
       "printf 'k2\\n' > keep.log",
       CommandOrigin::kModel,
       {.written = {{"keep.log", digest("k2\n")}}}},
      {"the program's own folder and a repository nested in the work tree are left out", nothing,
       "mkdir -p .vilmep && printf 'x\\n' > .vilmep/f && git init -q sub && printf 'x\\n' > sub/f"},
      {"a file the user changed after the goal began stays the user's",
       [](Project& p) { write_file(p.root() / "a.txt", "mine\n"); }, "printf 'a2\\n' > a.txt"},
      {"a file someone made after the goal began stays theirs",
       [](Project& p) { write_file(p.root() / "other.txt", "theirs\n"); },
       "printf 'x\\n' >> other.txt"},
      {"a file changed back to what it held when the goal began is taken",
       [](Project& p) {
         write_file(p.root() / "a.txt", "mine\n");
         write_file(p.root() / "a.txt", "a.txt\n");
       },
       "printf 'a2\\n' > a.txt",
       CommandOrigin::kModel,
       {.written = {{"a.txt", digest("a2\n")}}}},
      {"a mode the command set on a start file is the goal's",
       nothing,
       "chmod +x tool.sh",
       CommandOrigin::kModel,
       {.written = {{"tool.sh", digest("tool.sh\n")}}, .modes = {{"tool.sh", 0755}}}},
      {"a mode the command set on the goal's file is noted",
       [](Project& p) { p.goal_writes("run.sh", "echo\n"); },
       "chmod +x run.sh",
       CommandOrigin::kModel,
       {.written = {{"run.sh", digest("echo\n")}}, .modes = {{"run.sh", 0755}}}},
      {"a change of the ignore rules alone changes no file",
       nothing,
       "printf 'new.txt\\n' > .gitignore",
       CommandOrigin::kModel,
       {.written = {{".gitignore", digest("new.txt\n")}}}},
      {"a file git ignored at the goal's start stays out once the command un-ignores it",
       nothing,
       "printf '' > .gitignore && printf 'x\\n' >> old.log",
       CommandOrigin::kModel,
       {.written = {{".gitignore", digest("")}}}},
      {"an untracked start file the command changes is taken though it ignores it too",
       nothing,
       "printf '*.log\\nnew.txt\\n' > .gitignore && printf 'n2\\n' > new.txt",
       CommandOrigin::kModel,
       {.written = {{".gitignore", digest("*.log\nnew.txt\n")}, {"new.txt", digest("n2\n")}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project project;
    c.before(project);
    const Record written_before = project.record();
    project.run(c.command, c.origin);
    Record expected = c.expected;
    expected.written.insert(written_before.written.begin(), written_before.written.end());
    EXPECT_EQ(project.record(), expected);
  }
}

// A look stopped after the command notes what the goal's own files hold, and nothing else.
TEST(CommandWrites, AStoppedLookNotesOnlyTheGoalsFiles) {
  Project project;
  project.goal_writes("g.txt", "goal\n");
  std::stop_source stop;
  stop.request_stop();
  project.run("printf 'g2\\n' > g.txt && printf 'a2\\n' > a.txt", CommandOrigin::kModel,
              stop.get_token());
  EXPECT_EQ(project.record(), (Record{.written = {{"g.txt", digest("g2\n")}}}));
}

// A look after the command that cannot read the whole project (a folder the command made
// unreadable) tells nothing of it, rather than take every file it could not see for one the
// command removed. Root reads any folder: the look runs as another user.
TEST(CommandWrites, ALookThatCannotReadTheProjectWholeTellsNothing) {
  Project project;
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(project.root()))
      ::lchown(entry.path().c_str(), 65534, 65534);
    ::lchown(project.root().c_str(), 65534, 65534);
  }
  run_unprivileged(
      [&] {
        const BeforeCommand before = look_before_command(project.issue(), project.root());
        if (!before.look) return 1;
        if (::chmod((project.root() / "src/deep").c_str(), 0) != 0) return 2;
        note_command_writes(project.issue(), project.root(), before, CommandOrigin::kModel);
        return project.record() == Record{} ? 0 : 3;
      },
      "1: no look before the command, 2: the folder kept its mode, 3: something was noted");
}

}  // namespace
}  // namespace vilmep::testing
