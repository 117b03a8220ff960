// What a confined command is kept from: the user's secrets in the environment and in the
// repository's settings; the same reads unconfined see them (the control).
#include "vilmep/confinement/confined_secrets.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfinedSecrets : public ConfinedProject {
 protected:
  ShellResult run_as(const std::string& command, bool confined) {
    return aio::run(run_shell_command(command, {.timeout = 60s, .confined = confined}));
  }
};

// Confined commands get the fixed list of variables and, the project's own but not the model's,
// what keep_env names; a key-looking value is left out even then, and named once. The secrets
// under names no word list knows go too. Unconfined, everything is there (the control).
TEST_F(ConfinedSecrets, TheEnvironmentHoldsOnlyTheListAndWhatTheUserKeeps) {
  const struct {
    const char* name;
    const char* value;
    bool project_gets;
    bool model_gets;
  } variables[] = {
      {"DB_PASS", "ENV-SECRET-1", false, false},
      {"MYSQL_PWD", "ENV-SECRET-2", false, false},
      {"SSHPASS", "ENV-SECRET-3", false, false},
      {"GPG_PASSPHRASE", "ENV-SECRET-4", false, false},
      {"GITHUB_PAT", "ENV-SECRET-5", false, false},
      {"CI_JOB_JWT", "ENV-SECRET-6", false, false},
      {"DEPLOY_HOOK", "https://hooks.example/services/ENV-SECRET-7", false, false},
      {"JDBC_URL", "jdbc:mysql://db/app?user=app&password=ENV-SECRET-8", false, false},
      {"STORAGE", "AccountName=a;AccountKey=ENV-SECRET-9", false, false},
      {"SQL_CONN", "Server=db;User Id=app;Password=ENV-SECRET-10", false, false},
      {"SIGNING", "-----BEGIN PRIVATE KEY-----\nENV-SECRET-11\n-----END PRIVATE KEY-----", false,
       false},
      {"GITHUB_TOKEN", "ghp_ENV-SECRET-12", false, false},
      {"VILMEP_BACKEND_URL", "http://127.0.0.1:9/ENV-OWN-13", false, false},
      {"KEPT_DSN", "postgres://app:ENV-SECRET-14@db/app", false, false},
      {"NPM_TOKEN", "ENV-KEPT-15", true, false},
      {"GOPATH", "/opt/ENV-PLAIN-16", true, true},
      {"LC_PAPER", "sr_RS.UTF-8@latin", true, true},
      {"LC_DEPLOY_TOKEN", "ENV-SECRET-21", false, false},
      {"LC_TIME", "ENV-SECRET-22", false, false},
      // The build's and the network's: the project's own commands need them, the model's not.
      {"GOPROXY", "https://goproxy.example/GOPROXY-TOKEN-18/", true, false},
      {"CPPFLAGS", "-DDB_PW=CPPFLAGS-SECRET-19", true, false},
      {"HTTPS_PROXY", "http://u:PROXY-SECRET-20@proxy.example:3128", false, false},
  };
  for (const auto& v : variables)
    env_.set(v.name, v.value);
  get_state().user_settings["confinement"]["keep_env"] = {"NPM_TOKEN", "KEPT_DSN"};
  for (const CommandOrigin origin : {CommandOrigin::kProject, CommandOrigin::kModel}) {
    const bool model = origin == CommandOrigin::kModel;
    for (const bool confined : {true, false}) {
      const ShellResult r = aio::run(
          run_shell_command("printenv", {.timeout = 60s, .origin = origin, .confined = confined}));
      ASSERT_EQ(r.returncode, 0) << r.stderr_text;
      for (const auto& v : variables) {
        const bool gets = !confined || (model ? v.model_gets : v.project_gets);
        EXPECT_EQ(r.stdout_text.find(v.value) != std::string::npos, gets)
            << v.name << (confined ? " (confined" : " (unconfined") << (model ? ", model)" : ")");
      }
    }
  }
  // The kept variable whose value looks like a key is named once, on the start screen.
  EXPECT_EQ(withheld_variables_notice(confinement_settings(get_state().user_settings)),
            "\nLeft out of what confined commands and MCP servers get, as their values look like "
            "keys: KEPT_DSN.");
}

TEST_F(ConfinedSecrets, TheRepositorysSettingsShowNoCredentials) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
  const std::string remote = "https://x-access-token:GIT-SECRET-1@github.com/o/r.git";
  const std::string config_path = (project() / ".git/config").string();
  for (const std::vector<std::string>& setting :
       {std::vector<std::string>{"remote.origin.url", remote},
        {"http.https://github.com/.extraheader", "AUTHORIZATION: basic GIT-SECRET-2"},
        {"include.path", "team.inc"}}) {
    ASSERT_EQ(
        process::run({.argv = {"git", "config", "--file", config_path, setting[0], setting[1]}})
            .returncode,
        0);
  }
  write_file(project() / ".git/team.inc",
             "[url \"https://bot:GIT-SECRET-3@gitlab.com/\"]\n"
             "\tinsteadOf = https://gitlab.com/\n");
  const std::string before = read_file(project() / ".git/config");
  const std::string read_all =
      "cat .git/config .git/team.inc && git config --get remote.origin.url";
  for (const bool confined : {true, false}) {
    const ShellResult r = run_as(read_all, confined);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    for (const char* secret : {"GIT-SECRET-1", "GIT-SECRET-2", "GIT-SECRET-3"}) {
      EXPECT_EQ(r.stdout_text.find(secret) != std::string::npos, !confined)
          << secret << (confined ? " (confined)" : " (unconfined)");
    }
    // git inside still reads its settings: the remote, without its token.
    EXPECT_THAT(r.stdout_text, HasSubstr("github.com/o/r.git\n"));
  }
  EXPECT_EQ(read_file(project() / ".git/config"), before);
}

// Every git settings file is blanked, not only the root's: a submodule's (as CI checkouts leave
// a token in its address or an extraheader), a nested submodule's, a linked work tree's, and the
// credential stores a credential.helper names. Unconfined, a grep finds each (the control).
TEST_F(ConfinedSecrets, EveryGitSettingsFileAndCredentialStoreIsBlanked) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
  const struct {
    const char* file;
    const char* text;
  } files[] = {
      {".git/modules/lib/config",
       "[remote \"origin\"]\n\turl = https://ci:GIT-SECRET-1@git.example/lib.git\n"},
      {".git/modules/lib/modules/inner/config",
       "[http \"https://git.example/\"]\n\textraheader = AUTHORIZATION: bearer GIT-SECRET-2\n"},
      {".git/worktrees/side/config.worktree",
       "[remote \"fork\"]\n\turl = https://GIT-SECRET-3@github.com/o/r\n"},
      {".git/ci-credentials", "https://ci:GIT-SECRET-4@git.example\n"},
      {"ci/store", "https://ci:GIT-SECRET-5@other.example\n"},
  };
  for (const auto& f : files)
    write_file(project() / f.file, f.text);
  const std::string config_path = (project() / ".git/config").string();
  for (const std::vector<std::string>& setting :
       {std::vector<std::string>{"credential.helper", "store --file=.git/ci-credentials"},
        {"credential.https://other.example.helper", "store --file ci/store"}}) {
    ASSERT_EQ(
        process::run({.argv = {"git", "config", "--file", config_path, setting[0], setting[1]}})
            .returncode,
        0);
  }
  for (const bool confined : {true, false}) {
    const ShellResult r = run_as("grep -rh GIT-SECRET . ; true", confined);
    for (int n = 1; n <= 5; ++n) {
      const std::string secret = "GIT-SECRET-" + std::to_string(n);
      EXPECT_EQ(r.stdout_text.find(secret) != std::string::npos, !confined)
          << secret << (confined ? " (confined)" : " (unconfined)") << ": " << r.stdout_text;
    }
  }
  EXPECT_EQ(read_file(project() / "ci/store"), "https://ci:GIT-SECRET-5@other.example\n");
}

// What the model's read-only step sees of git's settings is built from the keys it may see: an
// inline credential helper's password, an e-mail password, the legacy remote files' tokens
// (through `git remote get-url`), a store that a wrapped helper names, a cookie file and a
// submodule's inline helper reach it in no form; git still reads the remotes, without their
// tokens. Unconfined, each is there (the control).
TEST_F(ConfinedSecrets, TheReadOnlyStepSeesNoSecretOfGitsSettings) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
  const struct {
    const char* file;
    const char* text;
  } files[] = {
      {".git/remotes/legacy",
       "URL: https://bot:GIT-SECRET-3@git.example/legacy.git\nPull: "
       "refs/heads/main:refs/heads/l\n"},
      {".git/branches/old", "https://GIT-SECRET-4@git.example/old.git#main\n"},
      {".ci/creds", "https://ci:GIT-SECRET-5@git.example\n"},
      {".ci/cookies", "git.example\tFALSE\t/\tTRUE\t0\tsession\tGIT-SECRET-6\n"},
      {".git/modules/lib/config",
       "[core]\n\tbare = false\n[credential]\n"
       "\thelper = \"!f() { echo password=GIT-SECRET-7; }; f\"\n"},
  };
  for (const auto& f : files)
    write_file(project() / f.file, f.text);
  const std::string config_path = (project() / ".git/config").string();
  for (const std::vector<std::string>& setting : {
           std::vector<std::string>{"credential.https://git.example.helper",
                                    "!f() { echo username=bot; echo password=GIT-SECRET-1; }; f"},
           {"sendemail.smtpPass", "GIT-SECRET-2"},
           {"credential.helper", "!git credential-store --file .ci/creds \"$@\""},
           {"http.cookieFile", ".ci/cookies"},
           {"remote.origin.url", "https://git.example/r.git?private_token=GIT-SECRET-8"},
       }) {
    ASSERT_EQ(
        process::run({.argv = {"git", "config", "--file", config_path, setting[0], setting[1]}})
            .returncode,
        0);
  }
  const std::string look =
      "cat .git/config; git config --list --local; git remote get-url legacy; "
      "git remote get-url old; git remote get-url origin; grep -rh GIT-SECRET . ; true";
  for (const bool confined : {true, false}) {
    const ShellResult r = aio::run(run_shell_command(look, {.timeout = 60s,
                                                            .origin = CommandOrigin::kModel,
                                                            .confined = confined,
                                                            .apply_writes = false}));
    for (int n = 1; n <= 8; ++n) {
      const std::string secret = "GIT-SECRET-" + std::to_string(n);
      EXPECT_EQ(r.stdout_text.find(secret) != std::string::npos, !confined)
          << secret << (confined ? " (confined)" : " (unconfined)") << ": " << r.stdout_text;
    }
    if (!confined) continue;
    // git reads the remotes all the same, without their tokens.
    EXPECT_THAT(r.stdout_text, HasSubstr("https://git.example/legacy.git\n"));
    EXPECT_THAT(r.stdout_text, HasSubstr("https://git.example/old.git\n"));
    EXPECT_THAT(r.stdout_text, HasSubstr("https://git.example/r.git\n"));
  }
}

// Secrets in forms no address's scheme announces, each where the user keeps it: git's settings,
// the toolchains' files in the home folder, the environment. None reaches the model's step that
// reads them (cat, git, printenv) nor the project's own `make test` that prints them; what the
// tools need of them still shows. Unconfined, each is there (the control).
TEST_F(ConfinedSecrets, SecretsInEveryFormReachNoConfinedCommand) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
  for (const char* name : {"XDG_CONFIG_HOME", "GOENV", "CARGO_HOME", "POETRY_CONFIG_DIR"})
    env_.unset(name);
  const struct {
    const char* file;  // below the home folder, or the project's .git/config
    const char* text;
  } files[] = {
      {".git/config",
       "[http]\n\tproxy = u:FORM-SECRET-1@proxy.corp:3128\n"
       "[http \"https://git.corp/\"]\n\tproxy = FORM-SECRET-2@proxy.corp:3128\n"
       "[receive]\n\tcertNonceSeed = FORM-SECRET-3\n"
       "[filter \"crypt\"]\n\tclean = openssl enc -aes-256-cbc -pass pass:FORM-SECRET-4\n"
       "[diff \"pdf\"]\n\ttextconv = pdftotext --password FORM-SECRET-5\n"
       "[remote \"origin\"]\n\turl = https://git.corp/t/FoRm5eCr3T6Xk29fQ8Lm/r.git\n"},
      {".cargo/config.toml",
       "[env]\nDB_PASS = \"FORM-SECRET-7\"\nMYSQL_PWD = \"FORM-SECRET-8\"\n"
       "GPG_PASSPHRASE = \"FORM-SECRET-9\"\nGITHUB_PAT = \"FORM-SECRET-10\"\n"
       "OPENSSL_DIR = \"/opt/form-ssl\"\n"
       "[http]\nproxy = \"u:FORM-SECRET-11@proxy.corp:3128\"\n"
       "[registries.corp]\nindex = \"sparse+https://crates.corp/token/FORM-SECRET-12/\"\n"},
      {".config/pip/pip.conf",
       "[global]\nproxy = u:FORM-SECRET-13@proxy.corp:3128\n"
       "index-url = https://pypi.corp/t/FoRm14eCr3T6Xk29fQ/simple\n"},
      {".npmrc", "registry=https://npm.corp/_authToken/FORM-SECRET-15/\n"},
      {".config/pypoetry/config.toml",
       "[repositories.corp]\nurl = \"https://pypi.corp/token/FORM-SECRET-16/simple/\"\n"},
      {".config/go/env", "GOFLAGS=-ldflags=-X=main.dbPass=FORM-SECRET-17\n"},
  };
  for (const auto& f : files) {
    const fs::path path =
        std::string_view(f.file) == ".git/config" ? project() / f.file : home() / f.file;
    write_file(path, f.text);
  }
  env_.set("GOFLAGS", "-ldflags=-X=main.apiToken=FORM-SECRET-18");
  env_.set("LC_DEPLOY_TOKEN", "FORM-SECRET-19");
  env_.set("LC_TELEPHONE", "FORM-SECRET-20");
  const std::vector<std::string> secrets = {
      "FORM-SECRET-1",  "FORM-SECRET-2",        "FORM-SECRET-3",  "FORM-SECRET-4",
      "FORM-SECRET-5",  "FoRm5eCr3T6Xk29fQ8Lm", "FORM-SECRET-7",  "FORM-SECRET-8",
      "FORM-SECRET-9",  "FORM-SECRET-10",       "FORM-SECRET-11", "FORM-SECRET-12",
      "FORM-SECRET-13", "FoRm14eCr3T6Xk29fQ",   "FORM-SECRET-15", "FORM-SECRET-16",
      "FORM-SECRET-17", "FORM-SECRET-18",       "FORM-SECRET-19", "FORM-SECRET-20"};
  const std::string print =
      "cat .git/config ~/.cargo/config.toml ~/.config/pip/pip.conf ~/.npmrc "
      "~/.config/pypoetry/config.toml ~/.config/go/env; git config --list; printenv";
  write_file(project() / "Makefile", "test:\n\t@" + print + "\n");
  const struct {
    const char* what;
    std::string command;
    CommandOrigin origin;
    bool confined;
  } readers[] = {
      {"the model's step", print, CommandOrigin::kModel, true},
      {"the project's tests", "make test", CommandOrigin::kProject, true},
      {"the project's tests, unconfined", "make test", CommandOrigin::kProject, false},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.what);
    const ShellResult r = aio::run(run_shell_command(reader.command, {.timeout = 120s,
                                                                      .origin = reader.origin,
                                                                      .confined = reader.confined,
                                                                      .apply_writes = false}));
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    for (const std::string& secret : secrets)
      EXPECT_EQ(r.stdout_text.find(secret) != std::string::npos, !reader.confined) << secret;
    if (!reader.confined) continue;
    // What the tools need stays: the proxies' hosts, the build's settings, the registries.
    for (const char* kept : {"proxy = proxy.corp:3128", "OPENSSL_DIR = \"/opt/form-ssl\"",
                             "https://git.corp/", "https://pypi.corp/"})
      EXPECT_THAT(r.stdout_text, HasSubstr(kept));
  }
}

// A project in a folder of a repository reads that repository's folder (git works there): its
// settings show no credentials either.
TEST(ConfinedSecretsAbove, TheRepositoryThatHoldsTheProjectShowsNoCredentials) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "repo/sub");
  const std::string repo = (dir / "repo").string();
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", repo}}).returncode, 0);
  ASSERT_EQ(process::run({.argv = {"git", "-C", repo, "config", "remote.origin.url",
                                   "https://ci:GIT-SECRET-1@git.example/r.git"}})
                .returncode,
            0);
  FakeTerminalApp app;
  const SessionFixture session(dir / "repo/sub", &app);
  const ShellResult r =
      aio::run(run_shell_command("cat ../.git/config && git config remote.origin.url",
                                 {.timeout = 60s, .origin = CommandOrigin::kModel}));
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("GIT-SECRET-1")));
  EXPECT_THAT(r.stdout_text, HasSubstr("https://git.example/r.git\n"));
}

TEST(ConfinedSecretsFiles, OnlyFilesWithSomethingToBlankAreReplaced) {
  TempDir dir;
  EXPECT_TRUE(redacted_repository_settings(dir.path()).empty());  // no repository
  write_file(dir / ".git/config", "[core]\n\tbare = false\n[include]\n\tpath = ../outside.inc\n");
  write_file(dir / "outside.inc", "[url \"https://u:p@h/\"]\n");  // in the project: visible
  const std::vector<process::ReplacedFile> replaced = redacted_repository_settings(dir.path());
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].path, (dir / "outside.inc").string());
  EXPECT_EQ(replaced[0].content, "[url \"https://h/\"]\n");
}

// ~/.gitconfig and ~/.git-credentials leading into the project (a project of dotfiles): the
// files they lead to are blanked where the command reads them, once each.
TEST(ConfinedSecretsFiles, ALinkedSettingsFileIsBlankedWhereItLies) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  write_file(dir / "dotfiles/gitconfig", "[url \"https://u:p@h/\"]\n");
  write_file(dir / "dotfiles/credentials", "https://u:p@h\n");
  fs::create_directories(dir / "home");
  fs::create_symlink(dir / "dotfiles/gitconfig", dir / "home/.gitconfig");
  fs::create_symlink("../dotfiles/credentials", dir / "home/.git-credentials");
  const std::vector<ProtectedFile> files{
      {.path = dir / "home/.gitconfig", .kind = ProtectedKind::kGitSettings},
      {.path = dir / "home/.git-credentials", .kind = ProtectedKind::kCredentialStore},
      {.path = dir / "dotfiles/gitconfig", .kind = ProtectedKind::kGitSettings}};
  const std::vector<process::ReplacedFile> replaced =
      redacted_repository_settings(dir / "dotfiles", files);
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[0].path, (real / "dotfiles/gitconfig").string());
  EXPECT_EQ(replaced[0].content, "[url \"https://h/\"]\n");
  EXPECT_EQ(replaced[1].path, (real / "dotfiles/credentials").string());
  EXPECT_EQ(replaced[1].content, "");
  // Leading out of what the command reads: nothing to blank.
  EXPECT_TRUE(redacted_repository_settings(dir / "home", {files[0]}).empty());
}

}  // namespace
}  // namespace vilmep::testing
