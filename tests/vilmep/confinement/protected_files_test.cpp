// vilmep's and git's own files recognised by what they are: the list of them for a project, and
// what confined commands can do with another name of one in the project. Such a name (a hard
// link of the user's settings file, of a git settings file, of a credential store) is hidden: a
// read fails and a write cannot begin, and a name made while a command ran is never written,
// removed or replaced by its report, and is named. The names are looked for once while nothing
// changes.
#include "vilmep/confinement/protected_files.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/protected_names.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/gated_run.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class ProtectedFilesTest : public ConfinedProject {
 protected:
  void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", project().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(process::run({.argv = argv}).returncode, 0);
  }

  // Gives the project a name of `file` at `name`.
  void link_into_project(const fs::path& file, const std::string& name) {
    fs::create_directories((project() / name).parent_path());
    fs::create_hard_link(file, project() / name);
  }
};

std::pair<std::string, std::string> described(const ProtectedFile& file) {
  return {file.path.string(), std::string(protected_why(file.kind))};
}

// The list: vilmep's settings files, git's settings of the user (what they include, under a
// condition too, and XDG's) and of the repository (its includes, its submodules'), the credential
// stores they name (relative to the home folder or the project), the repository's hooks and the
// files at the top of its folder; each by what it is where it exists.
TEST_F(ProtectedFilesTest, ListsTheFilesOfVilmepAndGitWhereverTheyLie) {
  env_.set("XDG_CONFIG_HOME", (home() / "xdg").string());
  git({"init", "-q"});
  write_file(home() / ".gitconfig",
             "[include]\n\tpath = ~/inc/user.inc\n[includeIf \"gitdir:/nowhere/\"]\n"
             "\tpath = cond.inc\n");
  write_file(home() / "inc/user.inc", "[credential]\n\thelper = store --file ~/stores/inc\n");
  write_file(home() / "xdg/git/config", "[credential \"https://x.example\"]\n\thelper = store\n");
  write_file(project() / ".git/config",
             "[include]\n\tpath = ../team.inc\n[credential]\n\thelper = store --file=.ci/creds\n");
  write_file(project() / ".git/modules/lib/config", "[core]\n\tbare = false\n");
  write_file(project() / ".git/hooks/pre-commit", "#!/bin/sh\n");
  const std::vector<ProtectedFile> files = protected_files(project());
  std::vector<std::pair<std::string, std::string>> found;
  std::transform(files.begin(), files.end(), std::back_inserter(found), described);
  const std::string user(protected_why(ProtectedKind::kUserSettings));
  const std::string rc(protected_why(ProtectedKind::kProjectSettings));
  const std::string settings(protected_why(ProtectedKind::kGitSettings));
  const std::string store(protected_why(ProtectedKind::kCredentialStore));
  const std::string own(protected_why(ProtectedKind::kRepositoryFile));
  const std::pair<fs::path, std::string> expected[] = {
      {home() / ".vilmep.json", user},
      {home() / ".vilmep.json.bak", user},
      {project() / ".vilmeprc", rc},
      {home() / ".gitconfig", settings},
      {home() / "inc/user.inc", settings},
      {home() / "cond.inc", settings},
      {home() / "xdg/git/config", settings},
      {home() / ".git-credentials", store},
      {home() / "xdg/git/credentials", store},
      {home() / "stores/inc", store},
      {project() / ".git/config", settings},
      {project() / ".git/config.worktree", settings},
      {project() / "team.inc", settings},
      {project() / ".ci/creds", store},
      {project() / ".git/modules/lib/config", settings},
      {project() / ".git/hooks/pre-commit", own},
      {project() / ".git/HEAD", own},
  };
  for (const auto& [path, why] : expected)
    EXPECT_THAT(found, Contains(std::pair(path.string(), why)));
  const auto listed = [&](const fs::path& path) -> const ProtectedFile* {
    const auto it = std::find_if(files.begin(), files.end(),
                                 [&](const ProtectedFile& f) { return f.path == path; });
    return it == files.end() ? nullptr : &*it;
  };
  const ProtectedFile* gitconfig = listed(home() / ".gitconfig");
  const ProtectedFile* absent = listed(home() / "cond.inc");
  ASSERT_NE(gitconfig, nullptr);
  ASSERT_NE(absent, nullptr);
  // By what it is where it exists; nothing where nothing is.
  ASSERT_TRUE(gitconfig->status.has_value());
  EXPECT_EQ(gitconfig->status->links, 1u);
  EXPECT_FALSE(absent->status.has_value());
}

// A name in the project of the user's settings file, of a git settings file (the user's, or the
// repository's own holding a credential in an address), of git's credential store and of a hook
// git runs: a confined command reads nothing through it and cannot write it; the file keeps its
// content and the project its name.
TEST_F(ProtectedFilesTest, AnotherNameOfAnOwnFileIsNeitherReadNorWritten) {
  git({"init", "-q"});
  git({"config", "remote.origin.url", "https://ci:GIT-SECRET-3@git.example/r.git"});
  write_file(
      home() / ".gitconfig",
      "[url \"https://bot:GC-SECRET-2@git.example/\"]\n\tinsteadOf = https://git.example/\n");
  write_file(home() / ".git-credentials", "https://u:CRED-SECRET-4@git.example\n");
  write_file(project() / ".git/hooks/pre-commit", "#!/bin/sh\necho HOOK-MARK-5\n");
  const struct {
    fs::path file;
    std::string name;  // in the project
    std::string secret;
  } cases[] = {
      {home() / ".vilmep.json", "linked/dot.json", "SAVED-LOGIN-7"},
      {home() / ".gitconfig", "linked/gc.cfg", "GC-SECRET-2"},
      {project() / ".git/config", "linked/cfg", "GIT-SECRET-3"},
      {home() / ".git-credentials", "linked/creds", "CRED-SECRET-4"},
      {project() / ".git/hooks/pre-commit", "linked/hook", "HOOK-MARK-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_into_project(c.file, c.name);
    const std::string before = read_file(c.file);
    const ShellResult r = run("cat " + c.name + "; echo \"[read $?]\"; printf 'planted\\n' > " +
                                  c.name + "; echo \"[written $?]\"",
                              CommandOrigin::kModel);
    EXPECT_THAT(r.stdout_text, Not(HasSubstr(c.secret)));
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("[read 0]")));
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("[written 0]")));
    EXPECT_EQ(read_file(c.file), before) << r.not_applied;
    EXPECT_TRUE(fs::equivalent(c.file, project() / c.name));
  }
}

// A mount in the project of the user's settings file, of git's, or of the home folder that holds
// them (a bind mount, one inode under two names that no walk finds): a confined command reads
// nothing through it and writes nothing there. A mount of a folder that holds none of them stays
// in sight.
TEST_F(ProtectedFilesTest, AMountOfAnOwnFileOrOfTheHomeIsNeitherReadNorWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts are made as root";
  write_file(
      home() / ".gitconfig",
      "[url \"https://bot:GC-SECRET-2@git.example/\"]\n\tinsteadOf = https://git.example/\n");
  write_file(dir_ / "volume/pkg.js", "VOLUME-CONTENT-8\n");
  const struct {
    fs::path source;
    std::string at;    // in the project
    std::string read;  // what the command reads and writes there
    std::string held;
    bool hidden;
  } cases[] = {
      {home() / ".vilmep.json", "bind.json", "bind.json", "SAVED-LOGIN-7", true},
      {home() / ".gitconfig", "bind.gitconfig", "bind.gitconfig", "GC-SECRET-2", true},
      {home(), "h", "h/.vilmep.json", "SAVED-LOGIN-7", true},
      {dir_ / "volume", "vol", "vol/pkg.js", "VOLUME-CONTENT-8", false},
  };
  // All mounted before the first command: the mounts of a project are looked for once.
  Mounted mounted[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const fs::path point = project() / cases[i].at;
    if (fs::is_directory(cases[i].source)) {
      fs::create_directories(point);
    } else {
      write_file(point, "");
    }
    ASSERT_EQ(::mount(cases[i].source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr), 0);
    mounted[i].at = point;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const fs::path file =
        fs::is_directory(c.source) ? c.source / fs::path(c.read).filename() : c.source;
    const std::string before = read_file(file);
    const ShellResult r = run("cat " + c.read + "; echo \"[read $?]\"; printf 'planted\\n' >> " +
                                  c.read + "; echo \"[written $?]\"",
                              CommandOrigin::kModel);
    EXPECT_EQ(r.stdout_text.find(c.held) != std::string::npos, !c.hidden) << r.stdout_text;
    EXPECT_EQ(r.stdout_text.find("[read 0]") != std::string::npos, !c.hidden);
    if (c.hidden) {
      EXPECT_THAT(r.stdout_text, Not(HasSubstr("[written 0]")));
      EXPECT_EQ(read_file(file), before) << r.not_applied;
    }
  }
}

// A name of ~/.vilmep.json made in the project while a command ran (so that it was not hidden
// from it): what the command did there is refused and named with what the file is, whatever it
// did, and the file keeps its content.
TEST_F(ProtectedFilesTest, ANameMadeWhileACommandRanIsNeverChangedByIt) {
  const fs::path settings = home() / ".vilmep.json";
  const std::string before = read_file(settings);
  const struct {
    const char* what;
    const char* command;
  } cases[] = {
      {"written", "printf '{\"confinement\":{\"enabled\":false}}' > sub/dot.json"},
      {"removed", "rm sub/dot.json"},
      {"replaced by a link", "ln -sf elsewhere sub/dot.json"},
      {"removed with its folder", "rm -rf sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project() / "sub");
    write_file(project() / "sub/keep", "k\n");
    const ShellResult r = run_gated(
        project(), c.command, [&] { fs::create_hard_link(settings, project() / "sub/dot.json"); },
        {.timeout = 60s, .origin = CommandOrigin::kModel});
    EXPECT_EQ(r.returncode, 0) << r.stderr_text;
    EXPECT_THAT(r.not_applied,
                HasSubstr("sub/dot.json (the same file as ~/.vilmep.json, your settings file"));
    EXPECT_EQ(read_file(settings), before);
    EXPECT_TRUE(fs::equivalent(settings, project() / "sub/dot.json"));
  }
}

// Looking for the names costs a walk of the project: done again only when one of the files
// gains or loses a name, or a name found moved; meanwhile each command hides what was found.
TEST_F(ProtectedFilesTest, TheNamesAreLookedForAgainOnlyWhenSomethingChanged) {
  const fs::path settings = home() / ".vilmep.json";
  link_into_project(settings, "a/dot.json");
  const auto reads = [&](const std::string& name) {
    const ShellResult r = run("cat " + name + " >/dev/null && echo read", CommandOrigin::kModel);
    return r.stdout_text == "read\n";
  };
  const std::size_t first = protected_name_searches();
  EXPECT_FALSE(reads("a/dot.json"));
  const std::size_t searched = protected_name_searches();
  EXPECT_GT(searched, first);
  EXPECT_FALSE(reads("a/dot.json"));
  EXPECT_EQ(protected_name_searches(), searched) << "nothing changed: no walk";
  link_into_project(settings, "b/dot2.json");  // a new name: a link count and a change time
  EXPECT_FALSE(reads("b/dot2.json"));
  EXPECT_EQ(protected_name_searches(), searched + 1);
  fs::rename(project() / "a", project() / "c");  // the file itself does not change
  EXPECT_FALSE(reads("c/dot.json"));
  EXPECT_EQ(protected_name_searches(), searched + 2);
  EXPECT_FALSE(reads("c/dot.json"));
  EXPECT_EQ(protected_name_searches(), searched + 2);
}

// A walk cut short says which file may have names it did not reach; what it found is hidden all
// the same. The control: the same walk with room enough finds every name and says nothing.
TEST_F(ProtectedFilesTest, AWalkCutShortSaysSo) {
  write_file(home() / ".gitconfig", "[user]\n\tname = Owner\n");
  for (int n = 0; n < 30; ++n)
    write_file(project() / ("many/f" + std::to_string(n)), "x\n");
  link_into_project(home() / ".gitconfig", "zz/gc.cfg");
  const ProtectedNames cut =
      protected_names(project(), protected_files(project()), {.max_entries = 10});
  EXPECT_THAT(cut.problem, HasSubstr("~/.gitconfig"));
  const ProtectedNames whole = protected_names(project(), protected_files(project()));
  EXPECT_EQ(whole.problem, "");
  EXPECT_EQ(whole.names, std::vector<std::string>{"zz/gc.cfg"});
}

// Where the names cannot all be found (here: more of them than the walk takes), the confinement
// cannot hide them: the project's commands ask first, as where no confinement can be had, and
// the start screen says why.
TEST_F(ProtectedFilesTest, WhereTheNamesCannotAllBeFoundCommandsAskFirst) {
  write_file(home() / ".gitconfig", "[user]\n\tname = Owner\n");
  for (std::size_t n = 0; n <= NameSearchBounds{}.max_names; ++n)
    link_into_project(home() / ".gitconfig", "many/gc" + std::to_string(n));
  const ConfinementSettings settings = confinement_settings(get_state().user_settings);
  EXPECT_THAT(confinement_summary(confinement_view(project(), settings), settings),
              HasSubstr("In this project they ask first, and are refused in full-auto and "
                        "unattended runs: ~/.gitconfig has more than one name"));
  app_.choices.push_back("d");
  const ShellResult r = run("echo ran > out", CommandOrigin::kModel);
  EXPECT_TRUE(r.refused);
  EXPECT_THAT(r.error.value_or(""), HasSubstr("after 1000 names"));
  EXPECT_THAT(app_.printed_text(), HasSubstr("Commands cannot be confined here"));
  EXPECT_FALSE(fs::exists(project() / "out"));
}

}  // namespace
}  // namespace vilmep::testing
