// A project file that has names outside the project (a package store's hard link, shared with
// another project) keeps them as they were, whatever a confined command does to it: what lands
// in the project is what the same command leaves there run plainly in a copy, and no byte or mode
// outside the project changes, not even where the plain command writes through (>>, cp over,
// chmod, > over). Real bubblewrap, overlays and /bin/sh.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/process/process.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/project_tree.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "node_modules/lp/index.js";
constexpr const char* kHeld = "const pad = (n) => s.padStart(n);\n";

// A store's file, its name in a project, and the same file's name in another project.
struct Store {
  fs::path file;
  fs::path other_project;

  Store(const fs::path& at, const fs::path& project)
      : file(at / "store/lp/index.js"), other_project(at / "other" / kPackage) {
    write_file(file, kHeld);
    fs::create_directories(other_project.parent_path());
    fs::create_hard_link(file, other_project);
    fs::create_directories((project / kPackage).parent_path());
    fs::create_hard_link(file, project / kPackage);
    write_file(project / "src/a.js", "a\n");
  }

  // What the store holds: its bytes and mode, the same at every name.
  std::string held() const {
    struct stat status {};
    ::stat(file.c_str(), &status);
    return read_file(file) + " mode " + std::to_string(status.st_mode & 07777);
  }
};

class OutsideNames : public ConfinedProject {};

TEST_F(OutsideNames, NoConfinedCommandChangesAByteOutsideTheProjectThroughAnyName) {
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"append", "echo more >> node_modules/lp/index.js"},
      {"sed -i", "sed -i 's/padStart(n)/padStart(n) + \"DEBUG\"/' node_modules/lp/index.js"},
      {"rm, then a new file", "rm node_modules/lp/index.js && echo x > node_modules/lp/index.js"},
      {"mv over", "echo y > t && mv t node_modules/lp/index.js"},
      {"cp over", "echo z > t && cp t node_modules/lp/index.js && rm t"},
      {"> over", "echo w > node_modules/lp/index.js"},
      {"chmod", "chmod 600 node_modules/lp/index.js"},
      {"a new name", "ln node_modules/lp/index.js lp.js && echo more >> src/a.js"},
  };
  for (const auto& [what, command] : forms) {
    SCOPED_TRACE(what);
    const TempDir outside;
    const fs::path copy = outside.path() / "copy";
    const Store store(outside.path(), project());
    const Store plain_store(outside.path() / "plain", copy);
    const std::string before = store.held();
    const process::Result plain =
        process::run({.argv = process::shell_argv(command), .cwd = copy.string()},
                     {.timeout = std::chrono::seconds(60)});
    ASSERT_EQ(plain.returncode, 0) << plain.err;

    const ShellResult confined = run(command, CommandOrigin::kModel);
    ASSERT_EQ(confined.returncode, 0) << confined.stderr_text << confined.error.value_or("");
    EXPECT_EQ(confined.not_applied, "");
    EXPECT_EQ(tree_of(project()), tree_of(copy));
    // A new name is a name of the store's file, as plainly.
    if (what == "a new name") {
      EXPECT_EQ(fs::hard_link_count(project() / kPackage), fs::hard_link_count(copy / kPackage));
    }
    EXPECT_EQ(store.held(), before);
    EXPECT_EQ(read_file(store.other_project), kHeld);
    fs::remove_all(project());
    fs::create_directories(project());
  }
}

// What the project's name held is kept as a file of its own: a later change through the store's
// name does not change the copy.
TEST_F(OutsideNames, TheKeptCopyIsAFileOfItsOwn) {
  const TempDir outside;
  const Store store(outside.path(), project());
  const ShellResult r = run("echo more >> node_modules/lp/index.js", CommandOrigin::kModel);
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  write_file(store.file, "the store's next version\n");
  std::vector<std::string> kept;
  for (const auto& entry : fs::recursive_directory_iterator(project() / ".vilmep/kept")) {
    if (entry.path().filename() == "index.js") kept.push_back(read_file(entry.path()));
  }
  EXPECT_THAT(kept, ::testing::ElementsAre(kHeld));
  EXPECT_EQ(read_file(project() / kPackage), std::string(kHeld) + "more\n");
}

}  // namespace
}  // namespace vilmep::testing
