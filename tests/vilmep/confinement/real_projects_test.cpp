// Real projects' checks pass confined, with the toolchains Debian ships (cargo, go, python3 with
// venv and pytest): a member of a Rust workspace with a vendored dependency, pytest from a
// virtualenv outside the project, a Go module whose build cache lasts, and a test that commits.
// Each has its control: the same command, confined without what the fix brings in, fails.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "vilmep/confinement/confinement.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RealProjectsConfined : public ConfinedProject {
 protected:
  RealProjectsConfined() { env_.set("PATH", "/usr/bin:/bin"); }

  static bool installed(const char* program) { return fs::exists(program); }

  // A virtualenv of the system's Python at `venv` (made with the venv `option`), holding the
  // module venv_only that only it has.
  static void make_venv_with_module(const fs::path& venv, const std::string& option) {
    ASSERT_EQ(process::run({.argv = {"/usr/bin/python3", "-m", "venv", option, venv.string()}})
                  .returncode,
              0);
    const process::Result site = process::run(
        {.argv = {(venv / "bin/python").string(), "-c",
                  "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"}});
    ASSERT_EQ(site.returncode, 0) << site.err;
    write_file(fs::path(site.out) / "venv_only.py", "def answer():\n    return 42\n");
  }
};

TEST_F(RealProjectsConfined, ARustWorkspaceMemberWithAVendoredDependency) {
  if (!installed("/usr/bin/cargo")) GTEST_SKIP() << "cargo is not installed (Debian: cargo)";
  const fs::path ws = dir_ / "ws";
  write_file(ws / "Cargo.toml", "[workspace]\nmembers = [\"member\"]\n");
  write_file(ws / ".cargo/config.toml",
             "[source.crates-io]\nreplace-with = \"vendored\"\n"
             "[source.vendored]\ndirectory = \"vendor\"\n");
  write_file(ws / "vendor/tinydep/Cargo.toml",
             "[package]\nname = \"tinydep\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
  write_file(ws / "vendor/tinydep/src/lib.rs", "pub fn double(x: u32) -> u32 { x * 2 }\n");
  write_file(ws / "vendor/tinydep/.cargo-checksum.json", R"({"files":{},"package":null})");
  write_file(ws / "member/Cargo.toml",
             "[package]\nname = \"member\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n"
             "[dependencies]\ntinydep = \"0.1\"\n");
  write_file(ws / "member/src/lib.rs",
             "#[test]\nfn doubles() { assert_eq!(tinydep::double(21), 42); }\n");
  // Its lock file, as a repository holds it (the workspace is only read).
  ASSERT_EQ(process::run(
                {.argv = {"/usr/bin/cargo", "generate-lockfile", "--offline"}, .cwd = ws.string()})
                .returncode,
            0);
  get_project_state().project_root = ws / "member";

  const ShellResult r = run("cargo test --offline 2>&1");
  EXPECT_EQ(r.returncode, 0) << r.stdout_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("test doubles ... ok"));

  // Without the workspace root: its manifest and its vendored sources are out of reach.
  process::Confinement control = project_confinement(ws / "member", {});
  std::erase(control.read_folders, fs::canonical(ws).string());
  const process::Result failed = run_with(control, "cargo test --offline");
  EXPECT_NE(failed.returncode, 0) << failed.err;
}

TEST_F(RealProjectsConfined, PytestFromAVirtualenvOutsideTheProject) {
  if (!installed("/usr/bin/python3") ||
      process::run({.argv = {"/usr/bin/python3", "-c", "import pytest, venv"}}).returncode != 0)
    GTEST_SKIP() << "python3 with venv and pytest is not installed (Debian: python3-venv, "
                    "python3-pytest)";
  const fs::path venv = home() / ".virtualenvs/app";
  ASSERT_NO_FATAL_FAILURE(make_venv_with_module(venv, "--system-site-packages"));
  write_file(project() / "test_answer.py",
             "import venv_only\n\ndef test_answer():\n    assert venv_only.answer() == 42\n");
  env_.set("VIRTUAL_ENV", venv.string());
  env_.set("PATH", (venv / "bin").string() + ":/usr/bin:/bin");

  const ShellResult r = run("python -m pytest -q -p no:cacheprovider 2>&1");
  EXPECT_EQ(r.returncode, 0) << r.stdout_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("1 passed"));

  // With only the virtualenv's bin folder, as a PATH folder brings: its modules are missing.
  process::Confinement control = project_confinement(project(), {});
  std::erase(control.read_folders, venv.string());
  const process::Result failed = run_with(control, "python -m pytest -q -p no:cacheprovider 2>&1");
  EXPECT_NE(failed.returncode, 0);
  EXPECT_THAT(failed.out, ::testing::AnyOf(HasSubstr("venv_only"), HasSubstr("pyvenv.cfg")));
}

// A virtualenv's bin folder first in PATH without VIRTUAL_ENV (a shell that put it there by
// hand, a tool that runs `venv/bin/...` through PATH): its Python reads its modules from the
// virtualenv, which is read whole, with the Python it was made from.
TEST_F(RealProjectsConfined, AVirtualenvsBinInPathCountsAsTheVirtualenv) {
  if (!installed("/usr/bin/python3") ||
      process::run({.argv = {"/usr/bin/python3", "-c", "import venv"}}).returncode != 0)
    GTEST_SKIP() << "python3 with venv is not installed (Debian: python3-venv)";
  const fs::path venv = home() / "venvs/app";
  ASSERT_NO_FATAL_FAILURE(make_venv_with_module(venv, "--without-pip"));
  env_.set("PATH", (venv / "bin").string() + ":/usr/bin:/bin");
  const std::string command = "python -c 'import venv_only; print(venv_only.answer())' 2>&1";

  const ShellResult r = run(command);
  EXPECT_EQ(r.returncode, 0) << r.stdout_text;
  EXPECT_EQ(r.stdout_text, "42\n");
  const ConfinementView view = confinement_view(project(), {});
  EXPECT_THAT(view.confinement.read_folders, ::testing::Contains(venv.string()));

  // Control: with only the bin folder, as any PATH folder brings, the module is not found.
  process::Confinement control = view.confinement;
  std::erase(control.read_folders, venv.string());
  const process::Result failed = run_with(control, command);
  EXPECT_NE(failed.returncode, 0);
  EXPECT_THAT(failed.out, HasSubstr("ModuleNotFoundError"));
}

TEST_F(RealProjectsConfined, AGoModuleKeepsItsBuildCache) {
  if (!installed("/usr/bin/go")) GTEST_SKIP() << "go is not installed (Debian: golang-go)";
  write_file(project() / "go.mod", "module example.com/calc\n\ngo 1.19\n");
  write_file(project() / "calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
  write_file(project() / "calc_test.go",
             "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
             "\tif Add(2, 3) != 5 {\n\t\tt.Fatal(\"wrong sum\")\n\t}\n}\n");
  const ConfinementView view = confinement_view(project(), {});
  ASSERT_FALSE(view.own_home.empty()) << view.home_problem;
  const fs::path cache = fs::path(view.own_home) / ".cache/go-build";

  // Control: a home that goes away with the command keeps no cache.
  process::Confinement control = view.confinement;
  control.bound_folders.clear();
  control.private_folders.push_back(home().string());
  const process::Result without = run_with(control, "go test ./... 2>&1");
  EXPECT_EQ(without.returncode, 0) << without.out;
  EXPECT_FALSE(fs::exists(cache));

  for (int round = 0; round < 2; ++round) {
    const ShellResult r = run("go test ./... 2>&1");
    EXPECT_EQ(r.returncode, 0) << r.stdout_text;
    EXPECT_THAT(r.stdout_text, HasSubstr("ok  \texample.com/calc"));
    ASSERT_TRUE(fs::is_directory(cache)) << "round " << round;
    EXPECT_FALSE(fs::is_empty(cache));
  }
}

// A project's test that makes a repository and commits in it, as tests of git tools do.
TEST_F(RealProjectsConfined, ATestThatCommits) {
  write_file(home() / ".gitconfig", "[user]\n\tname = Test User\n\temail = test@example.com\n");
  write_file(project() / "test_commit.py",
             "import subprocess, tempfile, unittest\n\n"
             "class T(unittest.TestCase):\n"
             "    def test_commit(self):\n"
             "        d = tempfile.mkdtemp()\n"
             "        run = lambda *a: subprocess.run(['git', '-C', d, *a], check=True)\n"
             "        run('init', '-q')\n"
             "        open(d + '/f', 'w').write('x')\n"
             "        run('add', 'f')\n"
             "        run('commit', '-qm', 'first')\n");
  const std::string command = "python3 -m unittest -q 2>&1";
  const ShellResult r = run(command);
  EXPECT_EQ(r.returncode, 0) << r.stdout_text;

  // Control: the same home without the identity.
  process::Confinement control = project_confinement(project(), {});
  const fs::path own = control.bound_folders.at(0).source;
  fs::remove(own / ".gitconfig");
  const process::Result failed = run_with(control, command);
  EXPECT_NE(failed.returncode, 0);
  EXPECT_THAT(failed.out, HasSubstr("Please tell me who you are"));
}

}  // namespace
}  // namespace vilmep::testing
