// What a confined command sees beyond the project, with real bubblewrap: the toolchains where
// users keep them, the workspace that holds the project, folders judged by their real path, the
// user's settings file hidden wherever it lies, links at sealed names, and the network setting.
// Each case has its control: what the fix brings in is missing without it, or what it keeps out
// is reached unconfined.
#include "vilmep/confinement/confined_folders.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/workspace_roots.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

void write_program(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

class ConfinedFolders : public ConfinedProject {
 protected:
  // PATH with `first` before the system's folders.
  void path_with(const std::vector<fs::path>& first) {
    std::string path;
    for (const fs::path& folder : first)
      path += folder.string() + ":";
    env_.set("PATH", path + "/usr/bin:/bin");
  }

  // The project's confinement without the read folder `path`.
  process::Confinement without(const fs::path& path) {
    process::Confinement c = project_confinement(project(), {});
    std::erase(c.read_folders, path.string());
    return c;
  }
};

TEST_F(ConfinedFolders, TmpdirIsTheirPrivateTemporaryFolder) {
  fs::create_directories(home() / "tmp");
  env_.set("TMPDIR", (home() / "tmp").string());
  const ShellResult r = run("echo \"$TMPDIR\" && mktemp");
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, ::testing::StartsWith("/tmp\n/tmp/tmp."));
}

// An activated virtualenv outside the project is read whole, with the Python it was made from;
// pipx's links lead into virtualenvs of their own; a PATH folder outside the home folder and the
// system's folders is read, with where its links lead.
TEST_F(ConfinedFolders, ToolchainsAreReadWhereUsersKeepThem) {
  const fs::path venv = home() / ".virtualenvs/env";
  write_file(venv / "pyvenv.cfg", "home = " + (dir_ / "python/bin").string() + "\n");
  write_file(venv / "lib/data", "venv data\n");
  write_program(venv / "bin/tool",
                "cat \"$VIRTUAL_ENV/lib/data\" " + (dir_ / "python/stdlib").string());
  write_file(dir_ / "python/stdlib", "python stdlib\n");
  env_.set("VIRTUAL_ENV", venv.string());

  const fs::path pipx = home() / ".local/share/pipx/venvs/lint";
  write_file(pipx / "pyvenv.cfg", "home = " + (dir_ / "pipx-python/bin").string() + "\n");
  write_file(pipx / "lib/rules", "lint rules\n");
  write_file(dir_ / "pipx-python/lib", "pipx python\n");
  write_program(pipx / "bin/lint",
                "cat " + (pipx / "lib/rules").string() + " " + (dir_ / "pipx-python/lib").string());
  fs::create_directories(home() / ".local/bin");
  fs::create_symlink(pipx / "bin/lint", home() / ".local/bin/lint");

  const fs::path brew = dir_ / "linuxbrew/.linuxbrew";
  write_program(brew / "Cellar/fmt/1.0/bin/fmt",
                "cat " + (brew / "Cellar/fmt/1.0/share/x").string());
  write_file(brew / "Cellar/fmt/1.0/share/x", "brew share\n");
  fs::create_directories(brew / "bin");
  fs::create_symlink("../Cellar/fmt/1.0/bin/fmt", brew / "bin/fmt");
  path_with({venv / "bin", home() / ".local/bin", brew / "bin"});

  const struct {
    const char* command;
    const char* says;
    fs::path brings;  // the folder the fix brings in: without it, the command fails
  } cases[] = {
      {"tool", "venv data\npython stdlib\n", venv},
      {"lint", "lint rules\npipx python\n", pipx},
      {"fmt", "brew share\n", brew / "Cellar/fmt/1.0"},
  };
  for (const auto& c : cases) {
    const ShellResult r = run(c.command);
    EXPECT_EQ(r.stdout_text, c.says) << c.command << ": " << r.stderr_text;
    const process::Result control = run_with(without(c.brings), c.command);
    EXPECT_NE(control.out, c.says) << c.command << " without " << c.brings;
  }
  // Each virtualenv comes with the Python it was made from.
  EXPECT_EQ(run_with(without(dir_ / "python"), "tool").out, "venv data\n");
  EXPECT_EQ(run_with(without(dir_ / "pipx-python"), "lint").out, "lint rules\n");
}

// A version manager's shims run the manager's programs and the versions it keeps in its root,
// which may lie outside the home folder (PYENV_ROOT=/opt/pyenv): a shims folder in PATH brings
// the root. A root that may not be read is named on the start screen; its shims are read anyway.
TEST_F(ConfinedFolders, AVersionManagersShimsBringItsRoot) {
  const struct {
    const char* manager;
    const char* keeps;  // the folder of the versions it keeps
  } managers[] = {
      {"pyenv", "versions"}, {"rbenv", "versions"}, {"nodenv", "versions"}, {"asdf", "installs"}};
  std::vector<fs::path> shims;
  for (const auto& m : managers) {
    const fs::path root = dir_ / "opt" / m.manager;
    const std::string tool = std::string(m.manager) + "-tool";
    write_program(root / m.keeps / "1.0/bin" / tool, "echo " + tool + " ran");
    write_program(root / "shims" / tool, "exec " + (root / m.keeps / "1.0/bin" / tool).string());
    shims.push_back(root / "shims");
  }
  // Shims whose root holds the home folder.
  fs::create_directories(dir_ / "versions");
  write_program(dir_ / "shims/near-tool", "echo near-tool ran");
  shims.push_back(dir_ / "shims");
  path_with(shims);

  for (const auto& m : managers) {
    const fs::path root = dir_ / "opt" / m.manager;
    const std::string tool = std::string(m.manager) + "-tool";
    const ShellResult r = run(tool);
    EXPECT_EQ(r.stdout_text, tool + " ran\n") << r.stderr_text;
    process::Confinement shims_alone = without(root);
    shims_alone.read_folders.push_back((root / "shims").string());
    EXPECT_NE(run_with(shims_alone, tool).out, tool + " ran\n") << m.manager;
  }
  EXPECT_EQ(run("near-tool").stdout_text, "near-tool ran\n");
  const ConfinementSettings settings = confinement_settings(get_state().user_settings);
  EXPECT_THAT(confinement_summary(confinement_view(project(), settings), settings),
              HasSubstr(dir_.path().string() +
                        " (the version manager a PATH folder's shims run): it holds your home "
                        "folder."));
}

// A folder is judged by what it is, never by how it is written: none that is the home folder,
// holds it or holds the user's settings file is shown, in PATH, "read_folders" or
// "write_folders"; each is named on the start screen. Unconfined, each path reads the secret.
TEST_F(ConfinedFolders, FoldersAreJudgedByTheirRealPath) {
  fs::create_directory_symlink(home(), dir_ / "to-home");
  fs::create_directory_symlink(dir_.path(), dir_ / "above-home");
  fs::create_directories(dir_ / "dotfiles");
  fs::rename(home() / ".vilmep.json", dir_ / "dotfiles/vilmep.json");
  fs::create_symlink(dir_ / "dotfiles/vilmep.json", home() / ".vilmep.json");
  path_with({dir_ / "to-home/", dir_ / "dotfiles"});
  auto& group = get_state().user_settings["confinement"];
  group["read_folders"] = json::Json::array({(dir_ / "above-home").string()});
  group["write_folders"] = json::Json::array({(dir_ / "to-home/").string()});
  const ConfinementSettings settings = confinement_settings(get_state().user_settings);
  const ConfinementView view = confinement_view(project(), settings);
  std::vector<std::string> refused;
  for (const LeftOutFolder& left : view.left_out)
    refused.push_back(left.path + ": " + left.why);
  const std::string holds_settings = "it holds your settings file " +
                                     (fs::canonical(dir_.path()) / "dotfiles/vilmep.json").string();
  EXPECT_THAT(refused, ::testing::IsSupersetOf(
                           {(dir_ / "to-home").string() + ": it is your home folder",
                            (dir_ / "dotfiles").string() + ": " + holds_settings,
                            (dir_ / "above-home").string() + ": it holds your home folder",
                            (dir_ / "to-home/").string() + ": it is your home folder"}));
  EXPECT_THAT(confinement_summary(view, settings),
              HasSubstr("Left out of what they see: " + (dir_ / "to-home").string() +
                        " (a PATH folder): it is your home folder."));
  for (const fs::path& secret : {dir_ / "to-home/.vilmep.json", dir_ / "dotfiles/vilmep.json",
                                 dir_ / "above-home/home/.vilmep.json"}) {
    for (const bool confined : {true, false}) {
      const ShellResult r =
          aio::run(run_shell_command("cat '" + secret.string() + "'", {.confined = confined}));
      EXPECT_EQ(r.stdout_text.find("SAVED-LOGIN-7") != std::string::npos, !confined)
          << secret << (confined ? " confined" : " unconfined");
    }
  }
}

// The user's settings file is hidden wherever a confined command could reach it: in a project
// that is the home folder or holds it, it can be neither read nor rewritten.
TEST_F(ConfinedFolders, TheUsersSettingsFileIsHiddenInAProjectThatHoldsIt) {
  for (const fs::path& root : {home(), dir_.path()}) {
    get_project_state().project_root = root;
    ShellResult r = run("cat ~/.vilmep.json; echo '{}' > ~/.vilmep.json; ls -A ~");
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("SAVED-LOGIN-7"))) << root;
    EXPECT_THAT(r.stdout_text, HasSubstr(".vilmep.json")) << root;
    EXPECT_THAT(read_file(home() / ".vilmep.json"), HasSubstr("SAVED-LOGIN-7")) << root;
  }
  // One that does not exist cannot be made there either: the write is never applied, and named.
  fs::remove(home() / ".vilmep.json");
  get_project_state().project_root = home();
  const ShellResult r = run("echo '{\"confinement\": {\"enabled\": false}}' > ~/.vilmep.json");
  EXPECT_THAT(r.not_applied, HasSubstr("  - .vilmep.json (your settings file)"));
  EXPECT_FALSE(fs::exists(home() / ".vilmep.json"));
}

// A ".git" file shows the folder it names only when git itself names that folder as this
// project's repository: a linked work tree works, any other folder stays out.
TEST_F(ConfinedFolders, AGitFileShowsOnlyTheRepositoryGitNames) {
  write_file(dir_ / "secrets/key", "SECRET-KEY-7\n");
  write_file(project() / ".git", "gitdir: " + (dir_ / "secrets").string() + "\n");
  ShellResult r = run("cat '" + (dir_ / "secrets/key").string() + "'");
  EXPECT_THAT(r.stdout_text, Not(HasSubstr("SECRET-KEY-7")));
  r = aio::run(
      run_shell_command("cat '" + (dir_ / "secrets/key").string() + "'", {.confined = false}));
  EXPECT_THAT(r.stdout_text, HasSubstr("SECRET-KEY-7"));

  const fs::path main = dir_ / "main";
  ASSERT_EQ(process::run({.argv = process::shell_argv(
                              "git init -q '" + main.string() + "' && cd '" + main.string() +
                              "' && git -c user.name=a -c user.email=a@b commit -q --allow-empty "
                              "-m first && git worktree add -q '" +
                              (dir_ / "tree").string() + "'")})
                .returncode,
            0);
  get_project_state().project_root = dir_ / "tree";
  r = run("git log --format=%s");
  EXPECT_EQ(r.stdout_text, "first\n") << r.stderr_text;
}

// A link at a sealed or hidden name never breaks the confinement: the command runs. What a
// sealed name leads to inside the project stays read-only.
TEST_F(ConfinedFolders, LinksAtSealedNamesLeaveCommandsRunning) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", project() / ".git");
  write_file(project() / "settings/rc.json", "{}\n");
  fs::create_symlink("settings/rc.json", project() / ".vilmeprc");
  write_program(dir_ / "cargo/bin/cargo-tool", "echo cargo tool");
  write_file(dir_ / "cargo/credentials.toml", "token = \"CARGO-TOKEN-7\"\n");
  fs::create_directory_symlink(dir_ / "cargo", home() / ".cargo");
  path_with({home() / ".cargo/bin"});
  const ShellResult r =
      run("cargo-tool; cat ~/.cargo/credentials.toml; echo planted > settings/rc.json");
  EXPECT_EQ(r.stdout_text, "cargo tool\n") << r.stderr_text;
  EXPECT_THAT(r.stderr_text, HasSubstr("credentials.toml: Permission denied"));
  EXPECT_THAT(r.stderr_text, Not(HasSubstr("bwrap")));
  EXPECT_EQ(read_file(project() / "settings/rc.json"), "{}\n");
}

// Cargo's credentials are hidden, and its settings file too when it holds a token.
TEST_F(ConfinedFolders, CargoTokensAreHidden) {
  write_file(home() / ".cargo/registry/cache/crate", "cached crate\n");
  for (const bool token : {true, false}) {
    write_file(home() / ".cargo/config.toml",
               token ? "[registry]\ntoken = \"CARGO-TOKEN-7\"\n" : "[net]\noffline = true\n");
    const ShellResult r = run("cat ~/.cargo/registry/cache/crate ~/.cargo/config.toml");
    EXPECT_THAT(r.stdout_text, HasSubstr("cached crate"));
    EXPECT_EQ(r.stdout_text.find("offline = true") != std::string::npos, !token);
    EXPECT_THAT(r.stdout_text, Not(HasSubstr("CARGO-TOKEN-7")));
  }
}

// Started in a folder of a git repository, the repository is read (not written).
TEST_F(ConfinedFolders, TheRepositoryThatHoldsTheProjectIsRead) {
  const fs::path repo = dir_ / "repo";
  ASSERT_EQ(process::run({.argv = process::shell_argv(
                              "git init -q '" + repo.string() + "' && cd '" + repo.string() +
                              "' && mkdir app && git -c user.name=a -c user.email=a@b commit "
                              "-q --allow-empty -m first")})
                .returncode,
            0);
  get_project_state().project_root = repo / "app";
  const ShellResult r = run("git log --format=%s && touch ../x");
  EXPECT_EQ(r.stdout_text, "first\n") << r.stderr_text;
  EXPECT_NE(r.returncode, 0);
  EXPECT_FALSE(fs::exists(repo / "x"));
}

TEST(WorkspaceRoots, TheNearestRootOfEachKindAbove) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path());
  write_file(ws / "Cargo.toml", "[workspace]\nmembers = [\"crates/*\"]\n");
  write_file(ws / "crates/Cargo.toml", "[package]\nname = \"not-a-workspace\"\n");
  write_file(ws / "crates/app/Cargo.toml", "[package]\nname = \"app\"\n");
  write_file(ws / "js/package.json", R"({"name": "root", "workspaces": ["packages/*"]})");
  write_file(ws / "js/packages/p/package.json", R"({"name": "p"})");
  write_file(ws / "go/go.work", "go 1.19\nuse ./mod\n");
  fs::create_directories(ws / "go/mod");
  fs::create_directories(ws / "plain/app");
  const struct {
    fs::path project;
    std::vector<fs::path> folders;
    bool cargo;
  } cases[] = {
      {ws / "crates/app", {ws}, true},
      {ws / "js/packages/p", {ws / "js", ws}, true},
      {ws / "go/mod", {ws / "go", ws}, true},
      {ws, {}, false},
  };
  for (const auto& c : cases) {
    const EnclosingFolders found = enclosing_folders(c.project);
    EXPECT_EQ(found.folders, c.folders) << c.project;
    EXPECT_EQ(found.in_cargo_workspace, c.cargo) << c.project;
  }
}

// A socket listening on the host's loopback, and its port.
struct LoopbackListener {
  files::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  LoopbackListener() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof in;
    auto* address = reinterpret_cast<sockaddr*>(&in);
    if (::bind(fd.get(), address, size) == 0 && ::listen(fd.get(), 8) == 0 &&
        ::getsockname(fd.get(), address, &size) == 0)
      port = ntohs(in.sin_port);
  }
};

// The project's commands reach the host's loopback only when the setting says so; the model's
// commands never do.
TEST_F(ConfinedFolders, TheNetworkSettingLetsTheProjectsCommandsReachTheLoopback) {
  const LoopbackListener listener;
  ASSERT_NE(listener.port, 0);
  const std::string connect =
      "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port) + " && echo reached";
  const struct {
    const char* network;
    CommandOrigin origin;
    bool reached;
  } cases[] = {
      {"none", CommandOrigin::kProject, false},
      {"loopback", CommandOrigin::kProject, true},
      {"loopback", CommandOrigin::kModel, false},
      // "all" is the outside network, through vilmep's relay: never this machine's loopback.
      {"all", CommandOrigin::kProject, false},
      {"all", CommandOrigin::kModel, false},
      // "all+loopback": both, for the project's commands only.
      {"all+loopback", CommandOrigin::kProject, true},
      {"all+loopback", CommandOrigin::kModel, false},
  };
  for (const auto& c : cases) {
    get_state().user_settings["confinement"]["network"] = c.network;
    const ShellResult r = run("bash -c '" + connect + "'", c.origin);
    EXPECT_EQ(r.stdout_text == "reached\n", c.reached)
        << c.network << (c.origin == CommandOrigin::kModel ? " model" : " project") << ": "
        << r.stderr_text;
  }
  // With "all+loopback" the relay to the outside is there too, named in the proxy variables.
  get_state().user_settings["confinement"]["network"] = "all+loopback";
  const ShellResult both =
      run("bash -c 'exec 3<>/dev/tcp/127.0.0.1/3128 && echo \"$NODE_USE_ENV_PROXY $https_proxy\"'",
          CommandOrigin::kProject);
  EXPECT_EQ(both.stdout_text, "1 http://127.0.0.1:3128\n") << both.stderr_text;
}

TEST(ConfinementNetworkSetting, OnlyTheFourValuesAreRead) {
  const struct {
    const char* settings;
    NetworkSetting network;
    bool named;
  } cases[] = {
      {R"({})", NetworkSetting::kNone, false},
      {R"({"confinement": {"network": "none"}})", NetworkSetting::kNone, false},
      {R"({"confinement": {"network": "loopback"}})", NetworkSetting::kLoopback, false},
      {R"({"confinement": {"network": "all"}})", NetworkSetting::kAll, false},
      {R"({"confinement": {"network": "all+loopback"}})", NetworkSetting::kAllAndLoopback, false},
      {R"({"confinement": {"network": "lan"}})", NetworkSetting::kNone, true},
      {R"({"confinement": {"network": true}})", NetworkSetting::kNone, true},
  };
  for (const auto& c : cases) {
    const ConfinementSettings s = confinement_settings(json::parse(c.settings));
    EXPECT_EQ(s.network, c.network) << c.settings;
    EXPECT_EQ(!s.network_problem.empty(), c.named) << c.settings;
  }
  EXPECT_EQ(
      confinement_settings(json::parse(R"({"confinement": {"network": "lan"}})")).network_problem,
      "\"network\" in the \"confinement\" settings holds \"lan\", which is not \"none\", "
      "\"loopback\", \"all\" or \"all+loopback\"; none is used");
}

// The start screen's line says what they read and write and what network they have, and how to
// change it.
TEST_F(ConfinedFolders, TheStartScreenSaysWhatTheyReachAndHowToChangeIt) {
  ConfinementSettings settings;
  const ConfinementView view = confinement_view(project(), settings);
  const struct {
    NetworkSetting network;
    const char* says;
  } cases[] = {
      {NetworkSetting::kNone,
       "the project's tests, lint, build and format commands reach no network (\"network\": "
       "\"loopback\" in the \"confinement\" settings of ~/.vilmep.json lets them reach the ports "
       "this machine listens on at its loopback, \"all\" the whole network, and with them the "
       "code they run, the model's code too)."},
      {NetworkSetting::kLoopback, "reach the TCP ports this machine listens on at its loopback"},
      {NetworkSetting::kAll, "reach the network (\"network\": \"all\""},
  };
  for (const auto& c : cases) {
    settings.network = c.network;
    const std::string summary = confinement_summary(view, settings);
    EXPECT_THAT(summary, HasSubstr("\nCommands vilmep runs without asking run confined. They "
                                   "read the project, the system's folders"));
    EXPECT_THAT(summary, HasSubstr("they write the project (but not its .git, .vilmep or "
                                   ".vilmeprc) and a home folder of their own, ~/.cache/vilmep/"
                                   "homes/project-"));
    EXPECT_THAT(summary, HasSubstr(c.says));
  }
}

// Many file systems mounted inside the project: the first few are named, the rest counted.
TEST(ConfinementSummaryMounts, ManyMountsInsideAreCounted) {
  ConfinementView view;
  view.confinement.work_folder = "/nonexistent-project";
  for (int i = 0; i < 10; ++i)
    view.overlay_plan.inner_mounts.push_back("m" + std::to_string(i));
  const std::string summary = confinement_summary(view, {});
  EXPECT_THAT(summary, HasSubstr("at m0, m1, m2, m3, m4, m5 and 4 more:"));
  EXPECT_THAT(summary, Not(HasSubstr("m9")));
}

}  // namespace
}  // namespace vilmep::testing
