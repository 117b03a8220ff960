// The shell policy fails closed, judged on a real project folder: every program passes only with
// options known to be safe, steps that only read get no runner and see no other process, no word
// names a path outside the project (operands read as the program reads them), and nothing that
// never ends passes; the everyday forms keep passing and the runners are not over-asked.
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

// Refuses a program as a whole, under the name typed in the command, such as ./lint.sh. The tests
// compare messages exactly, so new wording in the policy has to be repeated in these helpers.
std::string na(const std::string& name) {
  return "BLOCKED: Command `" + name + "` is not authorised.";
}
// The word is reported whole, with its quotes removed. In pytest -p evil the value is a separate
// word, so only -p is named, while --basetemp=out and the cluster -xp appear in full. The program
// is the one that starts the command: npx for npx --no-install jest --watch.
std::string option(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' option is not allowed for the '" + program + "' command.";
}
// For words that are refused without being options or paths leading out, such as a subcommand, a
// module name or an @file.
std::string operand(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' operand is not allowed for the '" + program + "' command.";
}
// The path is the word as written, not what it resolves to: link_out, the unexpanded li*, or
// -f../outside/secret.txt with its option attached. A bare cd has no word to show and is reported
// as ~.
std::string outside(const std::string& path) {
  return "BLOCKED: The path '" + path + "' is outside the project root.";
}
std::string git_form(const std::string& subcommand) {
  return "BLOCKED: Only the read-only forms of 'git " + subcommand + "' are allowed.";
}
std::string transport(const std::string& remote) {
  return "BLOCKED: The remote '" + remote + "' uses a transport that is not allowed.";
}
// This answer to a missing --local comes before complaints about other options: --list --file
// evil.cfg --includes gets it, while --local --list --includes gets as far as the refusal of
// --includes.
const std::string kConfigScope =
    "BLOCKED: 'git config' may read only the repository's own settings here: add --local.";
const std::string kSedScript =
    "BLOCKED: The 'e', 'w' and 'W' commands and flags, and scripts that cannot be checked, are "
    "not allowed for the 'sed' command.";

struct Case {
  std::string command;
  Expected message;
};

// A project with files, folders, and links that lead out of it; a secret beside it, and a list
// of names (as --files0-from reads it) that names the secret.
class ShellPolicyFailsClosed : public ::testing::Test {
 protected:
  // The verdicts depend on real links and folders, so the project is built on disk. The first
  // write comes before any folder is made and relies on write_file creating the parents.
  ShellPolicyFailsClosed() {
    write_file(project_ / "a.txt", "a\n");
    write_file(project_ / "sub/b.txt", "b\n");
    write_file(project_ / "setup.py", "\n");
    write_file(project_ / "src/main.rs", "fn main() {}\n");
    fs::create_directories(project_ / "docs");
    fs::create_directories(project_ / "lib");
    write_file(dir_ / "outside/secret.txt", "secret\n");
    // The char appends a real NUL, which ends a name for --files0-from; a "\0" literal would count
    // as an empty string and add nothing.
    write_file(project_ / "names.txt", (dir_ / "outside/secret.txt").string() + '\0');
    // The three links cover a file, a folder crossed on the way to a file (dirlink/secret.txt),
    // and a target that does not exist. The last must still be refused for where it points,
    // whereas missing/new.txt, which has no link in it, passes.
    fs::create_symlink(dir_ / "outside/secret.txt", project_ / "link_out");
    fs::create_symlink(dir_ / "outside", project_ / "dirlink");
    fs::create_symlink("/nonexistent/x", project_ / "dangling_out");
    // A link to a deeper folder, as a release link or a package manager's folder links are.
    fs::create_directories(project_ / "releases/v1/app");
    // The target lies three levels below the project, so .. after this link has two readings. By
    // text, current/../.. is the parent of the project; followed on disk, it climbs from app to v1
    // to releases and stays inside. With current/.. both readings stay inside, at the project root
    // and at releases/v1.
    fs::create_symlink(project_ / "releases/v1/app", project_ / "current");
  }

  // A failed case does not stop the loop, so one run shows all wrong verdicts. The default reach
  // is kRunChecks and the default config is JSON null; a case about steps that only read has to
  // ask for kInspect.
  void expect(const std::vector<Case>& cases, ShellReach reach = ShellReach::kRunChecks,
              const json::Json& config = nullptr) const {
    for (const Case& c : cases) {
      const auto [blocked, message] =
          is_command_blocked(c.command, config, {.project_root = project_, .reach = reach});
      // The flag and the message must agree: a blocked command carries a message and an allowed
      // one carries nullopt. Checking both also catches a refusal for the wrong reason.
      EXPECT_EQ(blocked, c.message.has_value()) << c.command;
      EXPECT_EQ(message, c.message) << c.command;
    }
  }

  TempDir dir_;
  // Must stay after dir_, since members are initialised in this order and the path is built from
  // dir_. Being a subfolder leaves room beside it for ../outside.
  fs::path project_ = dir_ / "project";
};

// A value has to be told apart from the next option: in ctest -j 2 the 2 belongs to -j, but in
// ctest -j -S script.cmake the -S is judged on its own. Clusters are opened, so -xp fails for its
// p although -x passes. Options are not matched by prefix: go test accepts -p=4 and refuses
// -pkgdir=lib.
TEST_F(ShellPolicyFailsClosed, RunnersPassOnlyWithOptionsKnownToBeSafe) {
  // Some values are judged by content: julia -e passes with 'using Pkg; Pkg.test()' and fails once
  // rm("x") is put before the test call. CC=rm counts as an option of make, since a variable can
  // replace the program a recipe starts. Words after -- are judged as well: cargo test takes
  // --nocapture there but not --logfile=x.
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
  // Being configured does not open pytest to further options: -q passes after it and -p is still
  // refused.
  expect({{"pytest tests -q", std::nullopt}, {"pytest -p evil", option("-p", "pytest")}},
         ShellReach::kRunChecks, config);
}

// kInspect refuses these runners by name, before their options matter. The two commands from the
// project's own config are refused as well, and so is python -m py_compile, although the allow
// list has a pattern for it.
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

// Whether a word is a path depends on its place. The first operand of grep is a pattern, so
// '/api/v1' passes; a sed script, the value of find -name and the arguments of echo are not paths
// either. File values of options do count, whether separate, attached as in
// -f../outside/secret.txt or after an equals sign, and so does the source of a redirection.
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
      {"grep --file ../outside/secret.txt a.txt", outside("../outside/secret.txt")},
      {"rg -f ../outside/secret.txt", outside("../outside/secret.txt")},
      {"date -r ../outside/secret.txt", outside("../outside/secret.txt")},
      {"date --reference=../outside/secret.txt", outside("--reference=../outside/secret.txt")},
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

// A command that waits forever would hold up the step. Following a file has several spellings: -f,
// --follow=name, the cluster -qf and the old +1f for tail, +F for less. PowerShell accepts
// shortened parameter names, so -wa has to count as -Wait. Remotes belong here because ext::sh
// starts a program and fd::3 reads an inherited descriptor, and either may not finish.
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

// Guards against refusing too much. Several rows hold a value that looks like a path or an option
// until its owner is known: / is the separator in sort -t / -k2, /tmp is a pattern to ignore in ls
// -I /tmp, and -7 is an age in find -mtime -7. echo passes with --files0-from=names.txt because it
// only prints the word.
TEST_F(ShellPolicyFailsClosed, EverydayFormsPassInStepsThatOnlyRead) {
  const std::vector<Case> cases = {
      {"ls -l docs", std::nullopt},
      {"ls -lhS --color=auto src", std::nullopt},
      {"ls -1 --group-directories-first", std::nullopt},
      {"dir -la src", std::nullopt},
      {"grep -rn FIXME lib", std::nullopt},
      {"grep -rn --include='*.py' -e TODO .", std::nullopt},
      {"grep -E 'a|b' -c a.txt", std::nullopt},
      {"grep -5 -w x a.txt", std::nullopt},
      {"grep -A2 -B 3 x a.txt", std::nullopt},
      {"egrep -il x a.txt", std::nullopt},
      {"rg -n 'fn main' src", std::nullopt},
      {"rg --files src", std::nullopt},
      {"rg -l TODO", std::nullopt},
      {"rg -t rust -g '!target' main", std::nullopt},
      {"rg -uu --hidden -S x", std::nullopt},
      {"rg -e main -e fn src", std::nullopt},
      {"find . -name '*.py' -newer setup.py", std::nullopt},
      {"find . -type f -mtime -7 -size -10k", std::nullopt},
      {"find src -maxdepth 2 -iname '*.md' -print", std::nullopt},
      {"find . \\( -name a -o -name b \\) -prune", std::nullopt},
      {"find . -not -path './.git/*' -type d", std::nullopt},
      {"sort a.txt | uniq -c | sort -rn | head", std::nullopt},
      {"sort -t, -k2 -n a.txt", std::nullopt},
      {"sort -t / -k2 a.txt", std::nullopt},
      {"sort --field-separator=/ a.txt", std::nullopt},
      {"cut -d / -f2 a.txt", std::nullopt},
      {"ls -I /tmp -w 80 src", std::nullopt},
      {"sort -u --ignore-case a.txt", std::nullopt},
      {"wc -l a.txt setup.py", std::nullopt},
      {"head -n 20 a.txt", std::nullopt},
      {"head -20 a.txt", std::nullopt},
      {"tail -n +5 a.txt", std::nullopt},
      {"cut -d: -f1 a.txt", std::nullopt},
      {"cat -n a.txt | tr -d x", std::nullopt},
      {"nl -ba a.txt", std::nullopt},
      {"du -sh src", std::nullopt},
      {"du -h --max-depth=1 .", std::nullopt},
      {"df -h .", std::nullopt},
      {"stat -c %s a.txt", std::nullopt},
      {"file -b --mime-type a.txt", std::nullopt},
      {"tree -L 2 -a src", std::nullopt},
      {"which -a ls", std::nullopt},
      {"uname -a", std::nullopt},
      {"date -u +%F", std::nullopt},
      {"id -un", std::nullopt},
      {"pwd -P", std::nullopt},
      {"echo --files0-from=names.txt", std::nullopt},
      {"sed -n '1,5p' a.txt", std::nullopt},
      {"less -N a.txt", std::nullopt},
      {"git log --oneline -5 -- src", std::nullopt},
      {"git diff --stat HEAD~1", std::nullopt},
      {"git log -p -n 3 --author=me --since=2.weeks", std::nullopt},
      {"git log --format='%h %s' --graph --all", std::nullopt},
      {"git show --stat HEAD", std::nullopt},
      {"git show HEAD:a.txt", std::nullopt},
      {"git status -sb", std::nullopt},
      {"git status --porcelain=v1 -uno", std::nullopt},
      {"git diff --cached --name-only", std::nullopt},
      {"git diff -U5 --word-diff HEAD -- a.txt", std::nullopt},
      {"git blame -L 1,2 a.txt", std::nullopt},
      {"git grep -n -e foo -- src", std::nullopt},
      {"git rev-parse --abbrev-ref HEAD", std::nullopt},
      {"git rev-list --count HEAD", std::nullopt},
      {"git ls-tree -r --name-only HEAD", std::nullopt},
      {"git ls-files", std::nullopt},
      {"git ls-files -z --others --exclude-standard -- src", std::nullopt},
      {"git shortlog -sn", std::nullopt},
      {"git describe --tags --always", std::nullopt},
      {"git cat-file -p HEAD", std::nullopt},
      {"git config --local --list", std::nullopt},
      {"git config --get remote.origin.url --local", std::nullopt},
      {"git remote -v", std::nullopt},
      {"git remote get-url origin", std::nullopt},
  };
  // The same table is judged under both reaches, so a change to one of them cannot drop an
  // everyday form unnoticed.
  expect(cases, ShellReach::kInspect);
  expect(cases, ShellReach::kRunChecks);
}

// names.txt lies inside the project and would pass as a path, but the command line does not show
// the names in it, and the one it holds points outside. The option itself is therefore refused,
// also as the shortened --files0 or at the end of the cluster -bf.
TEST_F(ShellPolicyFailsClosed, OptionsThatReadNamesFromAFileNeedApproval) {
  expect(
      {
          {"sort --files0-from=names.txt", option("--files0-from=names.txt", "sort")},
          {"sort --files0=names.txt", option("--files0=names.txt", "sort")},
          {"sort -r --files0-from names.txt", option("--files0-from", "sort")},
          {"sort a.txt --files0-from=names.txt", option("--files0-from=names.txt", "sort")},
          {"wc --files0-from=names.txt", option("--files0-from=names.txt", "wc")},
          {"wc -l --files0-from=names.txt", option("--files0-from=names.txt", "wc")},
          {"du --files0-from=names.txt", option("--files0-from=names.txt", "du")},
          {"du -s --files0-from names.txt", option("--files0-from", "du")},
          {"du -X names.txt .", option("-X", "du")},
          {"find . -files0-from names.txt", option("-files0-from", "find")},
          {"find -files0-from names.txt -name x", option("-files0-from", "find")},
          {"file -f names.txt", option("-f", "file")},
          {"file -bf names.txt", option("-bf", "file")},
          {"file --files-from names.txt", option("--files-from", "file")},
          {"file -m names.txt a.txt", option("-m", "file")},
          {"tree --fromfile names.txt", option("--fromfile", "tree")},
          {"grep -r --exclude-from=names.txt x .", option("--exclude-from=names.txt", "grep")},
          {"rg --ignore-file names.txt x", option("--ignore-file", "rg")},
          {"rg --pre-glob '*' x", option("--pre-glob", "rg")},
          {"dir -RL .", option("-RL", "dir")},
          {"dir --dereference .", option("--dereference", "dir")},
          {"cat --show-al a.txt", option("--show-al", "cat")},
          {"head --lines 5 --zz a.txt", option("--zz", "head")},
          {"findstr /F:names.txt x", option("/F:names.txt", "findstr")},
          {"Get-ChildItem -FollowSymlink -Recurse", option("-FollowSymlink", "Get-ChildItem")},
          {"gci -Recurse -FollowSymlink", option("-FollowSymlink", "gci")},
          {"stat --printf=%n -Z --help --bogus a.txt", option("--bogus", "stat")},
      },
      ShellReach::kInspect);
}

// Without --local, git config also reads the user's and the system's settings, so even a plain
// --list is refused. Other rows concern programs that git starts by itself: --help opens a manual
// viewer, --show-signature calls a signature checker, and --textconv runs converters named in the
// settings.
TEST_F(ShellPolicyFailsClosed, GitReadsOnlyTheRepositoryAndStartsNothing) {
  expect(
      {
          {"git config --list --file evil.cfg --includes", kConfigScope},
          {"git config --list", kConfigScope},
          {"git config --get http.extraHeader", kConfigScope},
          {"git config --list --global", kConfigScope},
          {"git config --local --list --includes", option("--includes", "git")},
          {"git config --local --file evil.cfg --list", option("--file", "git")},
          {"git config --local --blob HEAD:evil.cfg --list", option("--blob", "git")},
          {"git config --local --system --list", option("--system", "git")},
          {"git log --help", option("--help", "git")},
          {"git diff --stat --help", option("--help", "git")},
          {"git log --pathspec-from-file=names.txt",
           option("--pathspec-from-file=names.txt", "git")},
          {"git log --show-signature -1", option("--show-signature", "git")},
          {"git log -p --textconv", option("--textconv", "git")},
          {"git diff -Onames.txt", option("-Onames.txt", "git")},
          {"git blame --ignore-revs-file names.txt a.txt", option("--ignore-revs-file", "git")},
          {"git grep --textconv x", option("--textconv", "git")},
          {"git status --bogus", option("--bogus", "git")},
          {"git remote show --bogus origin", git_form("remote")},
      },
      ShellReach::kInspect);
}

// The first operand of rg is a pattern only if nothing else supplies it or makes it needless. In
// rg x ~ the x is the pattern and ~ a path; with -e x the pattern is already given, and with
// --files none is expected, so there the first operand is a path. Taking it for a pattern would
// let the outside folder through.
TEST_F(ShellPolicyFailsClosed, OperandsAreJudgedAsTheProgramReadsThem) {
  expect(
      {
          {"rg --files ../outside", outside("../outside")},
          {"rg --files ~", outside("~")},
          {"rg --files src ../outside", outside("../outside")},
          {"rg --type-list ~", outside("~")},
          {"rg -e x ~", outside("~")},
          {"grep -e x -r ~", outside("~")},
          {"rg x ~", outside("~")},
          {"rg --files dirlink", outside("dirlink")},
      },
      ShellReach::kInspect);
}

// Process listings can show the arguments of programs that have nothing to do with the project, so
// under kInspect even a plain ps aux is refused by name.
TEST_F(ShellPolicyFailsClosed, StepsThatOnlyReadSeeNoOtherProcess) {
  expect(
      {
          {"ps eww -C sleep", na("ps")},
          {"ps axeww", na("ps")},
          {"ps aux", na("ps")},
          {"Get-Process", na("Get-Process")},
          {"tasklist", na("tasklist")},
      },
      ShellReach::kInspect);
  // Here ps is allowed, but not with the BSD-style e, which prints the environment of processes.
  // The dash decides: -e in ps -ef selects all processes and passes, while the e in ps axeww or
  // the last word of ps -ef e is refused.
  expect(
      {
          {"ps aux", std::nullopt},
          {"ps -ef", std::nullopt},
          {"ps -o pid,comm -p 1", std::nullopt},
          {"ps axeww", option("axeww", "ps")},
          {"ps eww -C sleep", option("eww", "ps")},
          {"ps -ef e", option("e", "ps")},
      },
      ShellReach::kRunChecks);
}

// The line is read as /bin/sh reads it: "#" starts a comment only at a word's start, `cd` moves
// logically, and a ".." after a link leads out when either reading leads out.
TEST_F(ShellPolicyFailsClosed, LinesAreJudgedAsShRunsThem) {
  // In the first row # opens a comment, so the quote after it opens nothing and the second line is
  // a real command; reading the quote as the start of a string would hide the cat. In a#b the # is
  // part of the word, so the command after ; is still judged. After cd current, ../.. counts from
  // project/current and ends at the project's parent. cd -P follows the disk and would stop at
  // releases, yet it is refused because the reading by text leaves the project.
  expect({
      {"echo #'\ncat ~/.vilmep.json\n#'", outside("~/.vilmep.json")},
      {"ls # x\ncat ../outside/secret.txt", outside("../outside/secret.txt")},
      {"ls a#b;cat ~/.vilmep.json", outside("~/.vilmep.json")},
      {"cd current/../.. && cat ../home/.vilmep.json", outside("current/../..")},
      {"cd current && cd ../.. && cat outside/secret.txt", outside("../..")},
      {"cd current && cat ../../outside/secret.txt", outside("../../outside/secret.txt")},
      {"cat current/../../../outside/secret.txt", outside("current/../../../outside/secret.txt")},
      {"ls current/../..", outside("current/../..")},
      {"pytest current/../../..", outside("current/../../..")},
      {"cd -P current/../.. && ls", outside("current/../..")},
      {"echo done # it's fine", std::nullopt},
      {"ls # cat ~/.vilmep.json", std::nullopt},
      {"ls a.txt#x", std::nullopt},
      {"make -j4 test", std::nullopt},
      {"make -C sub -k test -j 2", std::nullopt},
      {"make -j4 install", na("make")},
      {"make -f x.mk test", na("make")},
      {"grep -rl --include=*.py import .", std::nullopt},
      {"cd current && ls", std::nullopt},
      {"cd current/.. && ls", std::nullopt},
      {"cat current/../a.txt", std::nullopt},
      {"ls current/../releases", std::nullopt},
  });
}

// A %G field makes git verify signatures, which starts another program, so formats are read
// placeholder by placeholder. %%G passes as a literal percent and a plain G; in %%%G the third
// percent begins a new field. In --date=format:%G-%m the %G is a year. --pretty=mine names a
// format whose fields the command line does not show.
TEST_F(ShellPolicyFailsClosed, ProgramsThatReachOtherProcessesOrKeysAsk) {
  // Begins with the quote that closes the remote's name, so the rows open that quote and leave it
  // unclosed.
  const std::string ssh_note =
      "' is reached through ssh, which offers the user's keys; it needs approval.";
  // A remote counts as ssh by its scheme, in either case of letters, or by the short form
  // host:repo. A slash before the colon makes it a local path, so ./sub:x passes. In git fetch
  // --dry-run origin main:tmp the remote is origin, and the colon belongs to a refspec.
  expect({
      {"ps -ex", option("-ex", "ps")},
      {"ps -e -x", option("-x", "ps")},
      {"ps -efx", option("-efx", "ps")},
      {"ps -ef -x", option("-x", "ps")},
      {"ps -A e", option("e", "ps")},
      {"ps axe", option("axe", "ps")},
      {"ps -ef", std::nullopt},
      {"ps -ef x", std::nullopt},
      {"ps x -o pid,args", std::nullopt},
      {"git log --format=%G? -3", option("--format=%G?", "git")},
      {"git log --pretty='format:%h %GS'", option("--pretty=format:%h %GS", "git")},
      {"git log --pretty=tformat:%GK", option("--pretty=tformat:%GK", "git")},
      {"git show --format '%an %GG' HEAD", option("--format", "git")},
      {"git log --format=%%%G", option("--format=%%%G", "git")},
      {"git rev-list --format=%GF HEAD", option("--format=%GF", "git")},
      {"git log --pretty=mine", option("--pretty=mine", "git")},
      {"git branch --format='%(signature)'", option("--format=%(signature)", "git")},
      {"git log --format='%h %s' --graph", std::nullopt},
      {"git log --pretty=oneline -5", std::nullopt},
      {"git log --pretty", std::nullopt},
      {"git log --format=%%G", std::nullopt},
      {"git log --date=format:%G-%m -1", std::nullopt},
      {"git branch --format='%(refname:short)'", std::nullopt},
      {"git ls-remote host:repo", "BLOCKED: The remote 'host:repo" + ssh_note},
      {"git ls-remote git@example.com:org/repo.git",
       "BLOCKED: The remote 'git@example.com:org/repo.git" + ssh_note},
      {"git ls-remote ssh://example.com/r", "BLOCKED: The remote 'ssh://example.com/r" + ssh_note},
      {"git ls-remote --heads git+ssh://h/r", "BLOCKED: The remote 'git+ssh://h/r" + ssh_note},
      {"git fetch --dry-run SSH+GIT://h/r", "BLOCKED: The remote 'SSH+GIT://h/r" + ssh_note},
      {"git remote show h:r", "BLOCKED: The remote 'h:r" + ssh_note},
      {"git remote get-url -- h:r", "BLOCKED: The remote 'h:r" + ssh_note},
      {"git ls-remote origin", std::nullopt},
      {"git ls-remote https://example.com/r.git", std::nullopt},
      {"git ls-remote ./sub:x", std::nullopt},
      {"git ls-remote --sort=version:refname origin", std::nullopt},
      {"git fetch --dry-run origin main:tmp", std::nullopt},
      {"git remote show origin", std::nullopt},
  });
}

// An @ word can make a program read more arguments from a file, out of sight of the option checks.
// Other rows name code to load: pytest imports a dotted warning category given to -W, unittest
// imports the module it is given, and pylint and mocha load a reporter by name. In wdio install
// service test, the word test does not excuse the install.
TEST_F(ShellPolicyFailsClosed, RunnersReadNoResponseFileAndImportNoModuleTheModelNames) {
  expect(
      {
          {"pytest @args.txt", operand("@args.txt", "pytest")},
          {"pytest -q tests @args.txt", operand("@args.txt", "pytest")},
          {"python3 -m pytest @args.txt", operand("@args.txt", "python3")},
          {"mypy @args.txt", operand("@args.txt", "mypy")},
          {"dotnet test @test.rsp", operand("@test.rsp", "dotnet")},
          {"wdio install service test", operand("install", "wdio")},
          {"wdio config test", operand("config", "wdio")},
          {"pytest -W error::evil.Warning", option("-W", "pytest")},
          {"pytest -Werror::evil.Warning", option("-Werror::evil.Warning", "pytest")},
          {"pytest -xW ignore::evil.W", option("-xW", "pytest")},
          {"python3 -m unittest evil_module", operand("evil_module", "python3")},
          {"python3 -m unittest -v tests.test_a", operand("tests.test_a", "python3")},
          {"pylint -f evil.Reporter src", option("-f", "pylint")},
          {"pylint --output-format=json:out.json src",
           option("--output-format=json:out.json", "pylint")},
          {"mocha --reporter evil test", option("--reporter", "mocha")},
          {"busted -o evil", option("-o", "busted")},
          {"flow",
           "BLOCKED: The 'flow' command keeps running without an operand; name one of: "
           "check."},
          {"flow --json",
           "BLOCKED: The 'flow' command keeps running without an operand; name "
           "one of: check."},
      },
      ShellReach::kRunChecks);
}

// The counterpart of the refusals above: error::DeprecationWarning names a built-in category, dot
// is a reporter that mocha brings itself, and unittest gets tests/test_a.py as a file path.
TEST_F(ShellPolicyFailsClosed, OrdinaryRunnerFormsAreNotOverAsked) {
  // Words after -- are judged for the program that receives them, so cargo clippy takes -D
  // warnings there but not -Zunstable-options. Variables are judged by name: rake accepts
  // TEST=test/a_test.rb and refuses TESTOPTS=-v. An allowed option still has its path checked:
  // -coverprofile=cover.out passes and -coverprofile=../cover.out is outside.
  expect(
      {
          {"cargo clippy -- -D warnings", std::nullopt},
          {"cargo clippy --all-targets -- -Dwarnings -W clippy::pedantic", std::nullopt},
          {"cargo test -- --test-threads=1", std::nullopt},
          {"cargo test parser -- --nocapture --exact", std::nullopt},
          {"cargo fmt -- --check", std::nullopt},
          {"go test -coverprofile=cover.out ./...", std::nullopt},
          {"tox -epy311", std::nullopt},
          {"tox -e py311", std::nullopt},
          {"rake test TEST=test/a_test.rb", std::nullopt},
          {"nox -s tests", std::nullopt},
          {"cargo check --all-targets", std::nullopt},
          {"pytest -W error::DeprecationWarning", std::nullopt},
          {"python3 -m unittest discover -s tests -p 'test_*.py'", std::nullopt},
          {"python3 -m unittest tests/test_a.py", std::nullopt},
          {"python3 -m unittest", std::nullopt},
          {"wdio run wdio.conf.js --suite test", std::nullopt},
          {"wdio wdio.test.conf.js", std::nullopt},
          {"flow check", std::nullopt},
          {"mocha --reporter dot test", std::nullopt},
          {"go test -coverprofile=../cover.out ./...", outside("-coverprofile=../cover.out")},
          {"cargo test -- --logfile=x", option("--logfile=x", "cargo")},
          {"cargo clippy -- -Zunstable-options", option("-Zunstable-options", "cargo")},
          {"cargo check -- -x", option("-x", "cargo")},
          {"cargo test -- @x", operand("@x", "cargo")},
          {"make test -- CC=rm", option("CC=rm", "make")},
          {"dotnet test -- RunConfiguration.X=y", option("RunConfiguration.X=y", "dotnet")},
          {"rake test TESTOPTS=-v", option("TESTOPTS=-v", "rake")},
          {"nox -s tests --force-python=x", option("--force-python=x", "nox")},
      },
      ShellReach::kRunChecks);
}

}  // namespace
}  // namespace vilmep::ai::tools::fail_closed_test
