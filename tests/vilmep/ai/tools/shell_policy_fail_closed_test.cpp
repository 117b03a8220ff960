// The shell policy fails closed, judged on a real project folder: runners pass only with options
// known to be safe, steps that only read get no runner at all, no word names a path outside the
// project, and nothing that never ends passes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/ai/tools/shell_policy.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools::fail_closed_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using Expected = std::optional<std::string>;  // nullopt: runs without approval

std::string na(const std::string& name) {
  return "BLOCKED: Command `" + name + "` is not authorised.";
}
std::string option(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' option is not allowed for the '" + program + "' command.";
}
std::string operand(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' operand is not allowed for the '" + program + "' command.";
}
std::string outside(const std::string& path) {
  return "BLOCKED: The path '" + path + "' is outside the project root.";
}
std::string transport(const std::string& remote) {
  return "BLOCKED: The remote '" + remote + "' uses a transport that is not allowed.";
}
const std::string kSedScript =
    "BLOCKED: The 'e', 'w' and 'W' commands and flags, and scripts that cannot be checked, are "
    "not allowed for the 'sed' command.";

struct Case {
  std::string command;
  Expected message;
};

// A project with a file, a folder, and links that lead out of it; a secret beside it.
class ShellPolicyFailsClosed : public ::testing::Test {
 protected:
  ShellPolicyFailsClosed() {
    write_file(project_ / "a.txt", "a\n");
    write_file(project_ / "sub/b.txt", "b\n");
    write_file(dir_ / "outside/secret.txt", "secret\n");
    fs::create_symlink(dir_ / "outside/secret.txt", project_ / "link_out");
    fs::create_symlink(dir_ / "outside", project_ / "dirlink");
    fs::create_symlink("/nonexistent/x", project_ / "dangling_out");
  }

  void expect(const std::vector<Case>& cases, ShellReach reach = ShellReach::kRunChecks,
              const json::Json& config = nullptr) const {
    for (const Case& c : cases) {
      const auto [blocked, message] =
          is_command_blocked(c.command, config, {.project_root = project_, .reach = reach});
      EXPECT_EQ(blocked, c.message.has_value()) << c.command;
      EXPECT_EQ(message, c.message) << c.command;
    }
  }

  TempDir dir_;
  fs::path project_ = dir_ / "project";
};

TEST_F(ShellPolicyFailsClosed, RunnersPassOnlyWithOptionsKnownToBeSafe) {
  expect({
      {"pytest -q -x tests", std::nullopt},
      {"pytest -k 'a and b' -ra", std::nullopt},
      {"python3 -m pytest -vx tests/a_test.py", std::nullopt},
      {"ctest --output-on-failure -j 2", std::nullopt},
      {"meson test -C build --suite unit", std::nullopt},
      {"bazel test //src:all", std::nullopt},
      {"make test -j4", std::nullopt},
      {"npm run test --silent", std::nullopt},
      {"cargo test --release", std::nullopt},
      {"go test -run TestX -count=1 ./...", std::nullopt},
      {"prove -lrv t", std::nullopt},
      {"npx --no-install jest --ci", std::nullopt},
      {"julia --project -e 'using Pkg; Pkg.test()'", std::nullopt},
      {"matlab -batch runtests", std::nullopt},
      {"mvn -q test", std::nullopt},
      {"cmake --build build --target test -j 4", std::nullopt},
      {"prove --exec 'touch ../outside/FLAG' README.md", option("--exec", "prove")},
      {"prove -e 'python3 -c x' t", option("-e", "prove")},
      {"ctest --build-and-test . b --test-command sh -c x", option("--build-and-test", "ctest")},
      {"ctest -S script.cmake", option("-S", "ctest")},
      {"ctest -j -S script.cmake", option("-S", "ctest")},
      {"meson test --wrapper=strace", option("--wrapper=strace", "meson")},
      {"meson devenv -C b test", operand("devenv", "meson")},
      {"bazel test --run_under=/bin/sh //x", option("--run_under=/bin/sh", "bazel")},
      {"pytest -p evil", option("-p", "pytest")},
      {"pytest -xp evil", option("-xp", "pytest")},
      {"pytest --basetemp=out", option("--basetemp=out", "pytest")},
      {"npx --no-install jest --watch", option("--watch", "npx")},
      {"npm test -- --exec x", option("--exec", "npm")},
      {"make test CC=rm", option("CC=rm", "make")},
      {"mvn test org.evil:plugin:1.0:run", operand("org.evil:plugin:1.0:run", "mvn")},
      {"mvn -Djvm=/bin/sh test", option("-Djvm=/bin/sh", "mvn")},
      {"julia -e 'rm(\"x\"); Pkg.test()'", option("-e", "julia")},
      {"matlab -batch \"system('id'); runtests\"", option("-batch", "matlab")},
      {"cargo test -- --nocapture", std::nullopt},
      {"cargo test -- --logfile=x", option("--logfile=x", "cargo")},
      {"go test -ldflags=-extld=sh ./...", option("-ldflags=-extld=sh", "go")},
      {"go test -p=4 ./...", std::nullopt},
      {"go test -pkgdir=lib ./...", option("-pkgdir=lib", "go")},
      {"pytest-evil", na("pytest-evil")},
      {"cmake --build . --target test -- -j4", option("-j4", "cmake")},
      {"tox -x testenv.commands=rm", option("-x", "tox")},
  });
  // Words added to the configured test command are judged as that program's options.
  const json::Json config = json::parse(R"({"testing": {"command": "pytest"}})");
  expect({{"pytest tests -q", std::nullopt}, {"pytest -p evil", option("-p", "pytest")}},
         ShellReach::kRunChecks, config);
}

TEST_F(ShellPolicyFailsClosed, StepsThatOnlyReadGetNoProgramThatRunsCode) {
  const json::Json config =
      json::parse(R"({"testing": {"command": "./t"}, "linting": {"check": "./lint.sh"}})");
  expect(
      {
          {"ls -la", std::nullopt},
          {"cat a.txt | wc -l", std::nullopt},
          {"git log -1 --stat", std::nullopt},
          {"pytest", na("pytest")},
          {"make test", na("make")},
          {"prove README.md", na("prove")},
          {"python -m py_compile a.py", na("python")},
          {"./t", na("./t")},
          {"./lint.sh", na("./lint.sh")},
      },
      ShellReach::kInspect, config);
}

TEST_F(ShellPolicyFailsClosed, NoWordNamesAPathOutsideTheProject) {
  expect({
      {"cat a.txt", std::nullopt},
      {"cat sub/../a.txt", std::nullopt},
      {"cat missing/new.txt", std::nullopt},
      {"grep -rn '/api/v1' sub", std::nullopt},
      {"grep -e /x/ a.txt", std::nullopt},
      {"sed -n '/x/p' a.txt", std::nullopt},
      {"echo /etc/passwd", std::nullopt},
      {"cd sub && cat b.txt", std::nullopt},
      {"ls sub/*", std::nullopt},
      {"find . -name '/x'", std::nullopt},
      {"head -n 5 a.txt", std::nullopt},
      {"git show HEAD:a.txt", std::nullopt},
      {"cat ~/.vilmep.json", outside("~/.vilmep.json")},
      {"cat ../outside/secret.txt", outside("../outside/secret.txt")},
      {"cat link_out", outside("link_out")},
      {"cat dirlink/secret.txt", outside("dirlink/secret.txt")},
      {"cat dangling_out", outside("dangling_out")},
      {"head /proc/self/environ", outside("/proc/self/environ")},
      {"wc -c /dev/zero", outside("/dev/zero")},
      {"cat sub/../../outside/secret.txt", outside("sub/../../outside/secret.txt")},
      {"cat file:///etc/passwd", outside("file:///etc/passwd")},
      {"grep -f ../outside/secret.txt a.txt", outside("../outside/secret.txt")},
      {"grep -f../outside/secret.txt a.txt", outside("-f../outside/secret.txt")},
      {"sort --files0-from=../outside/list", option("--files0-from=../outside/list", "sort")},
      {"cat < ~/.vilmep.json", outside("~/.vilmep.json")},
      {"cd .. && cat outside/secret.txt", outside("..")},
      {"cd sub && cat ../../outside/secret.txt", outside("../../outside/secret.txt")},
      {"cd", outside("~")},
      {"cd - && ls", outside("-")},
      {"cat li*", outside("li*")},
      {"ls dirlink", outside("dirlink")},
      {"pytest ../outside", outside("../outside")},
      {"make test -C ../outside", outside("../outside")},
      {"make test -C/tmp", outside("-C/tmp")},
      {"git diff --no-index ../outside/secret.txt a.txt", outside("../outside/secret.txt")},
      {"tail -n 1 ~/.bashrc", outside("~/.bashrc")},
      {"rg -L x", option("-L", "rg")},
      {"grep -R x .", option("-R", "grep")},
      {"find -L . -name x", option("-L", "find")},
      {"ls -L sub", option("-L", "ls")},
      {"tree -l", option("-l", "tree")},
      {"sed '1r ../outside/secret.txt' a.txt", kSedScript},
  });
}

TEST_F(ShellPolicyFailsClosed, NothingThatNeverEndsPasses) {
  expect({
      {"tail -n 5 a.txt", std::nullopt},
      {"less a.txt", std::nullopt},
      {"git ls-remote origin", std::nullopt},
      {"git ls-remote https://example.com/r.git", std::nullopt},
      {"tail -f a.txt", option("-f", "tail")},
      {"tail -F a.txt", option("-F", "tail")},
      {"tail --follow=name a.txt", option("--follow=name", "tail")},
      {"tail --retry a.txt", option("--retry", "tail")},
      {"tail -qf a.txt", option("-qf", "tail")},
      {"tail +1f a.txt", option("+1f", "tail")},
      {"less +F a.txt", option("+F", "less")},
      {"Get-Content -Wait a.txt", option("-Wait", "Get-Content")},
      {"gc -wa a.txt", option("-wa", "gc")},
      {"git ls-remote ext::sh", transport("ext::sh")},
      {"git fetch --dry-run fd::3", transport("fd::3")},
      {"git remote show ext::sh", transport("ext::sh")},
      {"git ls-remote weird://x", transport("weird://x")},
      {"git ls-remote --receive-pack=x origin", option("--receive-pack=x", "git")},
      {"git fetch --dry-run -u origin", option("-u", "git")},
  });
}

}  // namespace
}  // namespace vilmep::ai::tools::fail_closed_test
