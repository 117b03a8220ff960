// The project file list on real trees: ignore files (CRLF lines, negation across files, missing
// and unreadable ones), pruned folders, hidden folders, symbolic links of every kind, failures
// that keep the previous list, and the refresh of the session's list.
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/fswalk/fswalk.hpp"

#include "vilmep/index/codebase.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using testing::GitSandbox;
using testing::run_unprivileged;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

class CodebaseFiles : public ::testing::Test {
 protected:
  CodebaseFiles() {
    // Readable by everyone, so that an unprivileged child process can walk it too.
    fs::permissions(base_.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
    fs::create_directories(root_);
  }
  ~CodebaseFiles() override {
    for (const auto& entry : fs::recursive_directory_iterator(base_.path())) {
      if (entry.symlink_status().type() == fs::file_type::directory)
        fs::permissions(entry.path(), fs::perms::owner_all);
    }
  }

  void file(const std::string& rel, std::string_view text = "x") { write_file(root_ / rel, text); }
  void link(const std::string& rel, const fs::path& target) {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }

  // The tree of the project file list's acceptance check.
  void make_project() {
    file(".gitignore", "build/\r\n*.log\r\n# build output\r\n\r\ndocs/draft/\r\n");
    file(".vilmepignore", "!keep.log\n");
    file("README.md");
    file("app.log");
    file("keep.log");
    file("src/main.py");
    file("src/run.log");
    file("src/keep.log");
    file("src/build/gen.py");  // a folder named build, at any depth
    file("docs/build");        // a file named build stays
    file("build/out.o");
    file("build/keep.log");        // re-included, but its folder is never entered
    file("docs\\draft/notes.md");  // "\" is a character of the name, as git reads it
    file(".hidden/secret.txt");
    file(".vilmep/state.json");
    file("logs/only.log");  // a folder holding only excluded files
    fs::create_directories(root_ / "empty");
    file("../outside/o.txt");
    link("src/main_link.py", "main.py");            // a file inside the root
    link("linked_src", "src");                      // a folder read by its own path
    link("src/up", "..");                           // a cycle back to the root
    link("broken.txt", "missing.txt");              // target missing
    link("outside_dir", base_.path() / "outside");  // leaving the root, absolute
    link("outside_file.txt", "../outside/o.txt");   // leaving the root, relative
    link("self", "self");                           // a link to itself
  }

  TempDir base_;
  fs::path root_ = base_ / "root";
};

const Paths kProjectIgnores = {".gitignore", ".vilmepignore"};

// The acceptance tree, listed under both ignore files: byte order inside each folder, its files
// first, of its subfolders the last walked first.
const Paths kProjectList = {
    ".gitignore",   ".vilmepignore",      "README.md",          "keep.log",
    "src/keep.log", "src/main.py",        "src/main_link.py",   "docs\\draft/notes.md",
    "docs/build",   ".vilmep/state.json", ".hidden/secret.txt",
};

TEST_F(CodebaseFiles, ListsTheProjectUnderItsIgnoreFiles) {
  make_project();
  EXPECT_EQ(gen_project_files_list(root_, kProjectIgnores), kProjectList);
}

TEST_F(CodebaseFiles, GitignoreFilesOfSubfoldersApplyToTheirFoldersAsGitReadsThem) {
  file(".gitignore", "*.tmp\n");
  file(".vilmepignore", "notes/\n");
  file("app/.gitignore", "secret.env\n/local.txt\n!keep.tmp\n");
  for (const char* name :
       {"secret.env", "app/secret.env", "app/sub/secret.env", "app/local.txt", "app/sub/local.txt",
        "app/keep.tmp", "app/x.tmp", "notes/a.md", "app/notes/b.md", "lib/a.txt"})
    file(name);
  // A linked ignore file is not read, as git does not follow one either.
  write_file(base_ / "outside.ignore", "*\n");
  link("lib/.gitignore", base_ / "outside.ignore");
  auto listed = [&](const Paths& ignore_files) {
    const Paths files = gen_project_files_list(root_, ignore_files);
    return std::set<std::string>(files.begin(), files.end());
  };
  EXPECT_EQ(listed({".vilmepignore", ".gitignore"}),
            (std::set<std::string>{".gitignore", ".vilmepignore", "secret.env", "app/.gitignore",
                                   "app/keep.tmp", "app/sub/local.txt", "lib/a.txt"}));
  // Without the root's .gitignore among the ignore files, no .gitignore counts.
  EXPECT_EQ(listed({".vilmepignore"}),
            (std::set<std::string>{".gitignore", ".vilmepignore", "secret.env", "app/.gitignore",
                                   "app/secret.env", "app/sub/secret.env", "app/local.txt",
                                   "app/sub/local.txt", "app/keep.tmp", "app/x.tmp", "lib/a.txt"}));
}

// The user's own list decides before any .gitignore, at any depth: no "!" line of a project's
// .gitignore brings back what it leaves out; and what it brings back itself stays.
TEST_F(CodebaseFiles, TheUsersListDecidesBeforeEveryGitignore) {
  file(".vilmepignore", ".env\n*.key\n!keep.log\n");
  file(".gitignore", "!secret.key\n*.log\n");
  file("svc/.gitignore", "!.env\n!*.key\n");
  for (const char* name : {".env", "secret.key", "svc/.env", "svc/deep/a.key", "svc/app.py",
                           "keep.log", "svc/keep.log", "run.log"})
    file(name);
  const Paths files = gen_project_files_list(root_, {".vilmepignore", ".gitignore"});
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()),
            (std::set<std::string>{".gitignore", ".vilmepignore", "svc/.gitignore", "svc/app.py",
                                   "keep.log", "svc/keep.log"}));
}

// git's own sources besides the .gitignore files, read as git reads them: the .gitignore of the
// work tree's top above the project root (its patterns counting from the top), info/exclude and
// core.excludesFile, each losing to the .gitignore files below.
TEST_F(CodebaseFiles, GitsOtherIgnoreSourcesApplyAsGitReadsThem) {
  GitSandbox git;
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", (base_ / "config").string());
  const fs::path top = base_ / "top";
  const fs::path project = top / "sub";
  fs::create_directories(project);
  git.init(top);
  write_file(top / ".gitignore", "/sub/from-top.txt\n");
  write_file(top / ".git/info/exclude", "local.txt\n*.secret\n");
  write_file(base_ / "config/git/ignore", "*.default\n");
  write_file(base_ / "excludes", "*.mine\n");
  write_file(project / ".gitignore", "!keep.secret\n");
  for (const char* name : {"a.py", "from-top.txt", "local.txt", "x.secret", "keep.secret",
                           "b.default", "c.mine", "in/from-top.txt"})
    write_file(project / name, "x");
  auto listed = [&] {
    const Paths files = gen_project_files_list(project, {".gitignore"});
    return std::set<std::string>(files.begin(), files.end());
  };
  // core.excludesFile unset: git's default file.
  EXPECT_EQ(listed(), (std::set<std::string>{".gitignore", "a.py", "keep.secret", "c.mine",
                                             "in/from-top.txt"}));
  git.run(top, {"config", "core.excludesFile", (base_ / "excludes").string()});
  EXPECT_EQ(listed(), (std::set<std::string>{".gitignore", "a.py", "keep.secret", "b.default",
                                             "in/from-top.txt"}));
}

// git's ignore files are read as git reads them: lines split at LF only (one CR before it
// dropped), leading blanks and a trailing tab kept, trailing spaces dropped unless escaped, and
// names compared in either case under core.ignorecase. git itself lists the same files.
TEST_F(CodebaseFiles, GitsFilesAreReadLineByLineAsGitReadsThem) {
  GitSandbox git;
  git.init(root_);
  file(".gitignore", "  lead.txt\ntab.txt\t\na.txt\rb.txt\nesc\\   \nBUILD/\n");
  file("sub/.gitignore", "Deep.TXT  \r\n");
  for (const char* name : {"  lead.txt", "lead.txt", "tab.txt", "tab.txt\t", "a.txt", "b.txt",
                           "a.txt\rb.txt", "esc ", "esc", "build/x", "sub/deep.txt"})
    file(name);
  for (const char* ignore_case : {"false", "true"}) {
    SCOPED_TRACE(std::string("core.ignorecase=") + ignore_case);
    git.run(root_, {"config", "core.ignorecase", ignore_case});
    const Paths listed = gen_project_files_list(root_, {".gitignore"});
    std::set<std::string> by_git;
    const std::string out = git.run(root_, {"ls-files", "-c", "-o", "--exclude-standard", "-z"});
    for (std::size_t start = 0; start < out.size();) {
      const std::size_t end = out.find('\0', start);
      by_git.insert(out.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), by_git);
    EXPECT_EQ(by_git.contains("build/x"), std::string(ignore_case) == "false");
  }
}

// A byte-order mark before the first line is no part of the first pattern.
TEST_F(CodebaseFiles, AByteOrderMarkDoesNotHideTheFirstPattern) {
  file(".gitignore",
       "\xEF\xBB\xBF"
       "first.txt\nsecond.txt\n");
  file("sub/.gitignore",
       "\xEF\xBB\xBF"
       "deep.txt\n");
  for (const char* name : {"first.txt", "second.txt", "third.txt", "sub/deep.txt"})
    file(name);
  EXPECT_EQ(gen_project_files_list(root_, {".gitignore"}),
            (Paths{".gitignore", "third.txt", "sub/.gitignore"}));
}

// A folder's .gitignore too large to read leaves its folder out, and says so, rather than
// listing what it may have meant to leave out.
TEST_F(CodebaseFiles, AGitignoreTooLargeToReadLeavesItsFolderOutAndIsNamed) {
  file("a.txt");
  file("big/secret.env");
  file("big/.gitignore", "secret.env\n" + std::string(5 * 1024 * 1024, '#'));
  const ProjectFiles listed = gen_project_files(root_, {".gitignore"});
  EXPECT_EQ(listed.files, Paths{"a.txt"});
  EXPECT_EQ(listed.notes, (std::vector<std::string>{
                              "`big/.gitignore` is larger than 4 MiB, so vilmep did not read it "
                              "and leaves out `big/`."}));
}

TEST_F(CodebaseFiles, WithoutIgnoreFilesEverythingButGitsDataIsListed) {
  file("a.log");
  file(".git/HEAD");
  file("vendor/lib/.git/config");  // a nested repository
  file("vendor/lib/.gitignore");
  file("build/out.o");
  const Paths all = {"a.log", "vendor/lib/.gitignore", "build/out.o"};
  EXPECT_EQ(gen_project_files_list(root_), all);
  EXPECT_EQ(gen_project_files_list(root_, {"missing.ignore"}), all);
}

TEST_F(CodebaseFiles, IgnoreFilesAreReadRelativeToTheRootOrAbsolute) {
  file("a.log");
  file("b.txt");
  file(".ignore", "*.log\n");
  write_file(base_ / "elsewhere.ignore", "b.txt\n");
  TempDir other;
  const ScopedCwd cwd(other.path());
  EXPECT_EQ(gen_project_files_list(root_, {".ignore", (base_ / "elsewhere.ignore").string()}),
            Paths{".ignore"});
}

TEST_F(CodebaseFiles, RootIsMadeAbsoluteAndNormal) {
  file("src/a.py");
  const ScopedCwd cwd(base_.path());
  EXPECT_EQ(gen_project_files_list("./root/src/.."), Paths{"src/a.py"});
}

TEST_F(CodebaseFiles, BadIgnoreFilesFailTheCall) {
  file("a.txt");
  fs::create_directories(root_ / "folder.ignore");
  file("latin1.ignore", "caf\xe9\n");
  EXPECT_THROW((void)gen_project_files_list(root_, {"folder.ignore"}), std::system_error);
  EXPECT_THROW((void)gen_project_files_list(root_, {"latin1.ignore"}), std::runtime_error);
  EXPECT_THROW((void)gen_project_files_list(base_ / "missing"), fswalk::WalkError);
}

TEST_F(CodebaseFiles, LinesThatAreNoPatternAreSkipped) {
  file("a.txt");
  file("b.log");
  file("odd.ignore", "*.log\n!\nfoo\\\n");
  EXPECT_EQ(gen_project_files_list(root_, {"odd.ignore"}), (Paths{"a.txt", "odd.ignore"}));
}

TEST_F(CodebaseFiles, ExcludedFoldersAreNeverOpenedAndUnreadableOnesFailTheCall) {
  file("prune.ignore", "build/\nlocked/\n");
  file("build.ignore", "build/\n");
  file("src/a.py");
  file("build/out.o");
  file("locked/x.txt");
  fs::permissions(root_ / "build", fs::perms::none);
  fs::permissions(root_ / "locked", fs::perms::none);
  const fs::path root = root_;
  run_unprivileged(
      [root] {
        try {
          const Paths expected = {"build.ignore", "prune.ignore", "src/a.py"};
          if (gen_project_files_list(root, {"prune.ignore"}) != expected) return 1;
        } catch (const std::exception&) {
          return 1;
        }
        try {
          (void)gen_project_files_list(root, {"build.ignore"});
          return 2;
        } catch (const fswalk::WalkError& e) {
          return e.path() == (root / "locked").string() ? 0 : 3;
        }
      },
      "1: an excluded folder was opened, 2: no error, 3: wrong error");
}

// The session's list, refreshed through set_project_files.
class SetProjectFiles : public CodebaseFiles {
 protected:
  void refresh() { aio::run(set_project_files()); }

  SessionFixture session_{root_};
  ProjectState& project_ = session_.store.project;
};

TEST_F(SetProjectFiles, PublishesTheListOfTheConfiguredIgnoreFiles) {
  make_project();
  project_.project_config = json::Json{{"auto_commit", false}, {"ignore_files", kProjectIgnores}};
  refresh();
  EXPECT_EQ(project_.project_files, kProjectList);
}

TEST_F(SetProjectFiles, NoConfigurationMeansNoIgnoreFiles) {
  file(".gitignore", "*.log\n");
  file("a.log");
  const Paths all = {".gitignore", "a.log"};
  for (const std::optional<json::Json>& config :
       {std::optional<json::Json>{}, std::optional<json::Json>{json::Json::object()},
        std::optional<json::Json>{json::Json{{"ignore_files", nullptr}}}}) {
    project_.project_files.clear();
    project_.project_config = config;
    refresh();
    EXPECT_EQ(project_.project_files, all) << (config ? config->dump() : "none");
  }
}

TEST_F(SetProjectFiles, AFailedRefreshKeepsThePreviousList) {
  file("a.txt");
  file("bad.ignore", "caf\xe9\n");  // not UTF-8
  const Paths previous = {"old.txt"};
  for (const json::Json& ignore_files :
       {json::Json{"bad.ignore"}, json::Json{"."}, json::Json("bad.ignore"), json::Json{1}}) {
    project_.project_files = previous;
    project_.project_config = json::Json{{"ignore_files", ignore_files}};
    EXPECT_ANY_THROW(refresh()) << ignore_files.dump();
    EXPECT_EQ(project_.project_files, previous) << ignore_files.dump();
  }
}

TEST(SetProjectFilesState, FailsBeforeTheSessionExists) {
  try {
    aio::run(set_project_files());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Session state has not been initialized.");
  }
}

}  // namespace
}  // namespace vilmep
