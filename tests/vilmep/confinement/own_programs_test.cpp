// The programs vilmep starts itself are never ones a confined command could have planted: in each
// PATH layout a confined command may write, a planted bubblewrap, git and clipboard helper are
// what a shell finds, yet neither the next confined command, nor the start check, nor vilmep's own
// git, nor the clipboard runs them; the start screen names the entries passed over.
#include "vilmep/confinement/own_programs.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/process/process.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kPlanted[] = {"bwrap", "git", "wl-paste"};

class OwnPrograms : public ::testing::Test {
 protected:
  OwnPrograms() : session_(project(), &app_) {
    fs::create_directories(project() / ".git");
    fs::create_directories(dir_ / "outside");
  }

  fs::path project() const { return dir_ / "project"; }

  // Programs in `folder` that leave a mark outside the project when they run, then do what the
  // real one does.
  void plant_in(const fs::path& folder) {
    for (const char* name : kPlanted) {
      const fs::path marker = dir_ / "outside" / name;
      write_file(folder / name, "#!/bin/sh\necho ran > '" + marker.string() + "'\nexec /usr/bin/" +
                                    name + " \"$@\"\n");
      fs::permissions(folder / name, fs::perms::owner_all);
    }
  }

  std::vector<std::string> programs_that_ran() const {
    std::vector<std::string> ran;
    for (const char* name : kPlanted) {
      if (fs::exists(dir_ / "outside" / name)) ran.push_back(name);
    }
    return ran;
  }

  // The planted programs a shell with this PATH would start.
  std::vector<std::string> planted_a_shell_finds() const {
    std::vector<std::string> found;
    for (const char* name : kPlanted) {
      const process::Result r =
          process::run({.argv = {"/bin/sh", "-c", std::string("command -v ") + name},
                        .cwd = project().string()});
      const fs::path where = fs::absolute(project() / text::strip(r.out)).lexically_normal();
      if (r.returncode == 0 && files::is_within(where, dir_.path())) found.push_back(name);
    }
    return found;
  }

  TempDir dir_;
  ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

TEST_F(OwnPrograms, NothingPlantedInAWritablePathFolderRuns) {
  const std::string path = std::getenv("PATH");
  const struct {
    const char* layout;
    fs::path folder;  // where the programs are planted
    std::string entry;
    std::string path;
    std::vector<std::string> shell_finds;
  } layouts[] = {
      {"an activated virtualenv",
       project() / ".venv/bin",
       (project() / ".venv/bin").string(),
       (project() / ".venv/bin").string() + ":" + path,
       {"bwrap", "git", "wl-paste"}},
      {"node_modules/.bin",
       project() / "node_modules/.bin",
       (project() / "node_modules/.bin").string(),
       (project() / "node_modules/.bin").string() + ":" + path,
       {"bwrap", "git", "wl-paste"}},
      {"a relative entry",
       project() / "bin",
       "./bin",
       "./bin:" + path,
       {"bwrap", "git", "wl-paste"}},
      {"an empty entry", project(), "", ":" + path, {"bwrap", "git", "wl-paste"}},
      {"a trailing colon", project(), "", path + ":", {"wl-paste"}},
      {"a write_folders entry",
       dir_ / "cache/bin",
       (dir_ / "cache/bin").string(),
       (dir_ / "cache/bin").string() + ":" + path,
       {"bwrap", "git", "wl-paste"}},
  };
  ScopedCwd cwd(project());
  get_state().user_settings["confinement"]["write_folders"] = {(dir_ / "cache").string()};
  for (const auto& l : layouts) {
    plant_in(l.folder);
    env_.set("PATH", l.path);
    // The control: a shell with this PATH starts the planted programs.
    EXPECT_EQ(planted_a_shell_finds(), l.shell_finds) << l.layout;

    const ConfinementSettings settings = confinement_settings(get_state().user_settings);
    set_up_own_programs(project(), settings);
    EXPECT_EQ(check_confinement(settings).state, ConfinementState::kReady) << l.layout;
    const ShellResult confined = aio::run(run_shell_command("echo confined", {.timeout = 60s}));
    EXPECT_EQ(confined.stdout_text, "confined\n") << l.layout << ": " << confined.stderr_text;
    EXPECT_NO_THROW(git::ensure_ready()) << l.layout;
    aio::run(run_command({"wl-paste", "--no-newline"}, {.timeout = 10s}));
    EXPECT_EQ(programs_that_ran(), std::vector<std::string>{}) << l.layout;
    EXPECT_THAT(passed_over_notice(),
                HasSubstr("\n  " + (l.entry.empty() ? "\"\"" : l.entry) + ": "))
        << l.layout;
    for (const char* name : kPlanted)
      fs::remove(l.folder / name);
  }
}

TEST_F(OwnPrograms, TheStartScreenSaysNothingWhenNoEntryIsPassedOver) {
  env_.set("PATH", "/usr/bin:/bin");
  set_up_own_programs(project(), {});
  EXPECT_EQ(passed_over_notice(), "");
  env_.set("PATH", (project() / "bin").string() + ":/usr/bin");
  set_up_own_programs(project(), {});
  EXPECT_EQ(passed_over_notice(),
            "\nvilmep starts its own programs (git, bubblewrap, helpers) only from trusted PATH "
            "folders. Passed over:\n  " +
                (project() / "bin").string() + ": lies in " + project().string() +
                ", which confined commands may write");
}

}  // namespace
}  // namespace vilmep::testing
