/*
 * Checks the git wrapper against real repositories built in temporary folders: a test changes
 * files, acts through git::Repository and compares the result with what plain git reports or with
 * a fixed expectation. Paths handed to a Repository are relative to the folder it was opened in,
 * which need not be the top of the work tree. Where the question is whether git started a program,
 * that program appends to a marker file beside the repository, and the marker's existence is the
 * answer. Settings must be written before the wrapper's calls that are to meet them.
 */
#include "base/git/git.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

TEST(Git, StagesUnstagesAndCommitsTheMessageVerbatim) {
  GitSandbox sandbox;
  TempDir dir;
  sandbox.init(dir.path());
  write_file(dir / "-n", "a file named like an option\n");
  write_file(dir / "sub/b.txt", "b\n");
  const git::Repository repo = git::Repository::open(dir / "sub");
  EXPECT_EQ(fs::canonical(repo.top()), fs::canonical(dir.path()));

  repo.add({"b.txt", "../-n"});
  // A path git does not track is passed over: a throw here would end the test, and the deleted
  // README below shows that the tracked path was still removed.
  repo.remove_cached({"../README", "never-tracked"});
  // Each part is something a message cleanup of git's would alter: blanks at the line ends, runs
  // of empty lines, a line starting with a hash sign.
  const std::string message = " Title \n\n    \n# not a comment\n\n\nend  ";
  repo.commit(message);

  // The message has no newline at its end; the one added here is what git log puts after each
  // entry.
  EXPECT_EQ(sandbox.run(dir.path(), {"log", "-1", "--format=%B"}), message + "\n");
  EXPECT_EQ(sandbox.run(dir.path(), {"show", "--name-status", "--format=", "HEAD"}),
            "A\t-n\nD\tREADME\nA\tsub/b.txt\n");
  EXPECT_EQ(repo.active_branch(), "main");
  sandbox.run(dir.path(), {"checkout", "-q", "--detach"});
  // A detached HEAD is on no branch, which is told by an absent value and not by an empty name.
  EXPECT_EQ(repo.active_branch(), std::nullopt);
  EXPECT_EQ(repo.short_head() + "\n", sandbox.run(dir.path(), {"rev-parse", "--short", "HEAD"}));
}

TEST(Git, TellsWhetherTheIndexDiffersFromHead) {
  GitSandbox sandbox;
  TempDir dir;
  // A bare init makes no commit, so HEAD names a branch that does not exist yet and there is no
  // tree to compare the index with.
  ASSERT_EQ(sandbox.run(dir.path(), {"init", "-q"}), "");
  const git::Repository repo = git::Repository::open(dir.path());
  EXPECT_FALSE(repo.has_staged_changes());  // unborn branch, empty index
  write_file(dir / "a.txt", "a\n");
  repo.add({"a.txt"});
  EXPECT_TRUE(repo.has_staged_changes());  // unborn branch, a staged file
  repo.commit("first");
  write_file(dir / "a.txt", "a\n");
  repo.add({"a.txt"});
  EXPECT_FALSE(repo.has_staged_changes());  // rewritten with the same bytes
  write_file(dir / "a.txt", "b\n");
  EXPECT_FALSE(repo.has_staged_changes());  // changed in the work tree only
  repo.add({"a.txt"});
  EXPECT_TRUE(repo.has_staged_changes());
}

TEST(Git, TellsWhichFilesItTracks) {
  GitSandbox sandbox;
  TempDir dir;
  sandbox.init(dir.path());
  write_file(dir / "sub/new.txt", "n\n");
  write_file(dir / "-n", "n\n");
  const git::Repository repo = git::Repository::open(dir / "sub");
  EXPECT_TRUE(repo.tracks("../README"));
  EXPECT_FALSE(repo.tracks("new.txt"));
  EXPECT_FALSE(repo.tracks("../-n"));
  EXPECT_FALSE(repo.tracks("missing.txt"));
  // Staging is enough to make a file tracked; no commit follows before the answers change.
  repo.add({"new.txt", "../-n"});
  EXPECT_TRUE(repo.tracks("new.txt"));
  EXPECT_TRUE(repo.tracks("../-n"));
}

TEST(Git, TellsItsFailuresApart) {
  GitSandbox sandbox;
  TempDir repo_dir;
  TempDir plain;
  sandbox.init(repo_dir.path());
  const git::Repository repo = git::Repository::open(repo_dir.path());

  EXPECT_THROW(git::Repository::open(plain.path()), git::NotARepositoryError);
  EXPECT_THROW(git::Repository::open(plain / "missing"), git::CommandError);
  try {
    repo.add({"no-such-file"});
    FAIL();
  } catch (const git::CommandError& e) {
    // 128 is the status git gives for fatal errors. The commit with nothing staged below ends with
    // 1 instead, so the status has to be passed on as it is.
    EXPECT_EQ(e.returncode(), 128);
    EXPECT_STREQ(e.what(),
                 "git add exited with status 128: fatal: pathspec 'no-such-file' did not match any "
                 "files");
  }
  try {
    repo.commit("nothing staged");
    FAIL();
  } catch (const git::CommandError& e) {
    // Only the start of the message is compared, since the rest is git's own status text.
    EXPECT_EQ(std::string(e.what()).rfind("git commit exited with status 1: ", 0), 0u) << e.what();
  }

  ScopedEnv env;
  // From here on no real git can be found, so calls that need it must come earlier. The folder is
  // still empty, which makes the first check the case of a missing executable.
  env.set("PATH", plain.path().string());
  EXPECT_THROW(git::ensure_ready(), git::ExecutableError);
  // The stub starts without help from PATH, as its shell is named in full and echo is built in. It
  // prints a version yet exits with 2, so a git that starts but fails is told apart from one that
  // is absent.
  write_file(plain / "git", "#!/bin/sh\necho 'git version 9'\nexit 2\n");
  fs::permissions(plain / "git", fs::perms::owner_all);
  EXPECT_THROW(git::ensure_ready(), git::LoadError);
}

// A repository in a folder of its own, and beside it the file that noting programs write.
struct SandboxRepo {
  SandboxRepo() {
    fs::create_directories(root);
    sandbox.init(root);
  }
  GitSandbox sandbox;
  // Must stay above root and marker: members are initialised in the order they are declared, and
  // both are built from this one.
  TempDir dir;
  fs::path root = dir / "repo";
  fs::path marker = dir / "ran";
};

// A program that notes each start in `marker`.
void write_noting_program(const fs::path& at, const fs::path& marker) {
  write_file(at, "#!/bin/sh\necho \"$0\" >> '" + marker.string() + "'\n");
  // Without the execute bit the program could not start, and a check that the marker is absent
  // would pass for the wrong reason.
  fs::permissions(at, fs::perms::owner_all);
}

TEST(Git, RunsNoProgramThatTheProjectsFilesChose) {
  struct Case {
    std::string name;
    std::string key;
    std::string value;  // "<hooks>": the hooks folder of the case, "<program>": a noting program
    std::string hooks;  // where the case's hooks folder is, relative to the sandbox
    bool runs;          // whether the program is to run
  };
  // Hooks: git_hooks_test.cpp.
  const std::vector<Case> cases = {
      {"fsmonitor", "core.fsmonitor", "<program>", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxRepo r;
    std::string value = c.value;
    if (!c.hooks.empty()) {
      for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-index-change",
                               "reference-transaction"})
        write_noting_program(r.dir / c.hooks / hook, r.marker);
      if (value == "<hooks>") value = (r.dir / c.hooks).string();
    }
    if (value == "<program>") {
      write_noting_program(r.dir / "program", r.marker);
      value = (r.dir / "program").string();
    }
    r.sandbox.run(r.root, {"config", c.key, value});

    write_file(r.root / "a.txt", "a\n");
    const git::Repository repo = git::Repository::open(r.root);
    // Git may ask the core.fsmonitor program what changed whenever it refreshes the index, so each
    // of the calls that follow is another chance for it to start.
    repo.add({"a.txt"});
    EXPECT_TRUE(repo.has_staged_changes());
    repo.commit("add a");
    EXPECT_EQ(repo.active_branch(), "main");
    repo.short_head();
    EXPECT_EQ(fs::exists(r.marker), c.runs);
  }
}

// git as a user would run it, without the program's settings; its status is not looked at.
void run_plain_git(const fs::path& folder, const std::vector<std::string>& args) {
  process::Options options{.argv = {"git", "-C", folder.string()}};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  process::run(options);
}

// A filter needs two files to take effect: .gitattributes assigns it to a.txt and .gitconfig gives
// its command. Signing needs the settings alone, so those cases leave the attributes empty.
TEST(Git, RunsNoFilterOrSigningProgramThatAWorkTreeFileChose) {
  struct Case {
    std::string name;
    std::string settings;    // the tracked .gitconfig that .git/config includes
    std::string attributes;  // .gitattributes
    bool staging_fails;      // a required filter: staging refuses rather than skip it
  };
  // The quotes belong to git's settings syntax and keep a path with blanks or comment signs in one
  // piece.
  const std::string program = "\"<program>\"";
  // The odd filter names test how a setting's key is taken apart. In filter.a.b.clean the name is
  // a.b, all between the first and the last dot; in filter.x=y.clean the equals sign is part of
  // the key, though git's -c option splits at the first one.
  const std::vector<Case> cases = {
      {"clean filter", "[filter \"evil\"]\n\tclean = " + program + "\n", "a.txt filter=evil\n",
       false},
      {"process filter", "[filter \"evil\"]\n\tprocess = " + program + "\n", "a.txt filter=evil\n",
       false},
      {"filter named with an equals sign", "[filter \"x=y\"]\n\tclean = " + program + "\n",
       "a.txt filter=x=y\n", false},
      {"filter named with dots", "[filter \"a.b\"]\n\tclean = " + program + "\n",
       "a.txt filter=a.b\n", false},
      {"required filter", "[filter \"evil\"]\n\tclean = " + program + "\n\trequired = true\n",
       "a.txt filter=evil\n", true},
      {"openpgp signing", "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + program + "\n", "",
       false},
      {"ssh signing key command",
       "[commit]\n\tgpgSign = true\n[gpg]\n\tformat = ssh\n[gpg \"ssh\"]\n\tdefaultKeyCommand = " +
           program + "\n\tprogram = " + program + "\n",
       "", false},
      {"x509 signing",
       "[commit]\n\tgpgSign = true\n[gpg]\n\tformat = x509\n[gpg \"x509\"]\n\tprogram = " +
           program + "\n",
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxRepo r;
    write_noting_program(r.dir / "program", r.marker);
    std::string settings = c.settings;
    // Replaces every placeholder, since the ssh case holds two; 9 is the placeholder's length.
    for (std::size_t at; (at = settings.find("<program>")) != std::string::npos;)
      settings.replace(at, 9, (r.dir / "program").string());
    write_file(r.root / ".gitconfig", settings);
    write_file(r.root / ".gitattributes", c.attributes);
    // Git resolves a relative include against the folder of the file that names it, here .git, so
    // the leading dots lead to the top of the work tree.
    r.sandbox.run(r.root, {"config", "include.path", "../.gitconfig"});

    write_file(r.root / "a.txt", "a\n");
    const git::Repository repo = git::Repository::open(r.root);
    if (c.staging_fails) {
      // Git treats a required filter that cannot do its work as an error, so nothing is staged and
      // the case has no commit to make.
      EXPECT_THROW(repo.add({"a.txt"}), git::CommandError);
    } else {
      repo.add({"a.txt", ".gitattributes", ".gitconfig"});
      repo.commit("add a");
    }
    EXPECT_FALSE(fs::exists(r.marker));

    // The same settings are live for git run without the program's settings.
    write_file(r.root / "a.txt", "changed\n");
    run_plain_git(r.root, {"add", "a.txt"});
    // Allowing an empty commit lets git go on to signing whatever the add left staged. The commit
    // may still fail, as the noting program produces no signature, but by then it has left its
    // mark.
    run_plain_git(r.root, {"commit", "-q", "--allow-empty", "-m", "plain"});
    EXPECT_TRUE(fs::exists(r.marker));
  }
}

TEST(Git, FindsSettingsReadFromTheWorkTree) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> config;  // `git config` calls in the repository
    std::string found;                             // relative to the sandbox; "" for none
  };
  // Relative includes start from .git: ../team.gitconfig is repo/team.gitconfig,
  // ../../outside.gitconfig lies beside the repository, and extra.gitconfig stays inside .git,
  // which does not count as work tree. The condition gitdir:/ matches every repository.
  const std::vector<Case> cases = {
      {"no include", {{"core.autocrlf", "false"}}, ""},
      {"tracked file included", {{"include.path", "../team.gitconfig"}}, "repo/team.gitconfig"},
      {"included file not written yet",
       {{"include.path", "../later/x.gitconfig"}},
       "repo/later/x.gitconfig"},
      {"conditional include",
       {{"includeIf.gitdir:/.path", "../cond.gitconfig"}},
       "repo/cond.gitconfig"},
      {"file beside the work tree", {{"include.path", "../../outside.gitconfig"}}, ""},
      {"absolute path outside", {{"include.path", "<sandbox>/outside.gitconfig"}}, ""},
      {"absolute path inside",
       {{"include.path", "<sandbox>/repo/team.gitconfig"}},
       "repo/team.gitconfig"},
      {"file in the repository's own folder", {{"include.path", "extra.gitconfig"}}, ""},
      {"link in the work tree to a file outside",
       {{"include.path", "../link.gitconfig"}},
       "repo/link.gitconfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxRepo r;
    write_file(r.root / "team.gitconfig", "[core]\n\tbare = false\n");
    write_file(r.root / "cond.gitconfig", "[core]\n\tbare = false\n");
    write_file(r.dir / "outside.gitconfig", "[core]\n\tbare = false\n");
    write_file(r.root / ".git/extra.gitconfig", "[core]\n\tbare = false\n");
    fs::create_symlink(r.dir / "outside.gitconfig", r.root / "link.gitconfig");
    // Each call is copied because its words are rewritten and the subcommand is put in front,
    // while the cases are constant.
    for (std::vector<std::string> call : c.config) {
      for (std::string& word : call)
        if (word.starts_with("<sandbox>")) word = r.dir.path().string() + word.substr(9);
      call.insert(call.begin(), "config");
      r.sandbox.run(r.root, call);
    }
    const std::optional<fs::path> found =
        git::Repository::open(r.root).settings_file_in_work_tree();
    if (c.found.empty()) {
      EXPECT_EQ(found, std::nullopt);
    } else {
      ASSERT_TRUE(found.has_value());
      // Both sides are resolved so that a temporary folder reached through a link still compares
      // equal; the weak form also accepts a file that does not exist yet.
      EXPECT_EQ(fs::weakly_canonical(*found), fs::weakly_canonical(r.dir / c.found));
    }
  }
}

// A file named through a link in the work tree is git's wherever the link leads: both paths are
// named, whether the file is there yet or not, and a link that leads out of the work tree adds
// nothing.
TEST(Git, NamesAnIncludeThroughALinkBothAsWrittenAndWhereItLeads) {
  SandboxRepo r;
  fs::create_directories(r.root / "conf/real");
  // A relative link target counts from the link's own folder, so this leads to conf/real.
  fs::create_directory_symlink("real", r.root / "conf/link");
  fs::create_directory_symlink(r.dir.path(), r.root / "conf/out");
  r.sandbox.run(r.root, {"config", "include.path", "../conf/link/extra.cfg"});
  // Without --add this would replace the first include instead of standing beside it.
  r.sandbox.run(r.root, {"config", "--add", "include.path", "../conf/out/elsewhere.cfg"});
  const fs::path top = fs::canonical(r.root);
  // The order counts: includes come in the order they were set, each as written and then where it
  // leads. The second one leads to the sandbox folder, outside the work tree, and so gives one
  // path.
  const std::vector<fs::path> expected{top / "conf/link/extra.cfg", top / "conf/real/extra.cfg",
                                       top / "conf/out/elsewhere.cfg"};
  // The missing file has to be tried first, since the second round creates it and nothing removes
  // it.
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "the included file exists" : "the included file is not there yet");
    if (exists) write_file(r.root / "conf/real/extra.cfg", "[core]\n\tbare = false\n");
    EXPECT_EQ(git::Repository::open(r.root).settings_files_in_work_tree(), expected);
  }
}

TEST(Git, FindsAWorkTreeFileIncludedByTheUsersOwnSettings) {
  GitSandbox sandbox;
  TempDir dir;
  sandbox.init(dir.path());
  // The variable must be set by this point, because a string cannot be built from a null pointer.
  const std::string global = std::getenv("GIT_CONFIG_GLOBAL");
  write_file(global, "[include]\n\tpath = " + (dir / "shared.gitconfig").string() + "\n");
  write_file(dir / "shared.gitconfig", "[core]\n\tbare = false\n");
  const git::Repository repo = git::Repository::open(dir.path());
  EXPECT_EQ(repo.settings_file_in_work_tree(), dir / "shared.gitconfig");

  write_file(dir / "shared.gitconfig", "[core\n");  // git cannot read it
  // The same Repository object notices the damaged file, so settings are read anew on each call,
  // and a failed reading throws instead of passing for no file found.
  EXPECT_THROW(repo.settings_file_in_work_tree(), git::CommandError);
}

}  // namespace
}  // namespace vilmep::testing
