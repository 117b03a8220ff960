// Every program the shell policy passes without approval passes only with options known to be
// safe for it, and its operands are judged as the program reads them; the everyday forms keep
// passing, and the runners are not over-asked.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/ai/tools/shell_policy.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools::known_options_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

using Expected = std::optional<std::string>;  // nullopt: runs without approval

// Builds the refusal for a program that the policy does not admit in the given reach. The tests
// compare messages in full, so a change to the policy's wording has to be made in these helpers as
// well.
std::string na(const std::string& name) {
  return "BLOCKED: Command `" + name + "` is not authorised.";
}
// The word is the option as typed: a glued value stays, as in --files0=names.txt, a separate value
// is left off, as in --files0-from names.txt, and a cluster is kept whole, as in -bf. The program
// is the first word of the command, so git diff --stat --help names git, not git diff.
std::string option(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' option is not allowed for the '" + program + "' command.";
}
// Used for words that are no option, such as @args.txt or a subcommand like install. For python3
// -m pytest @args.txt the message names python3, the program started, and not the pytest module.
std::string operand(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' operand is not allowed for the '" + program + "' command.";
}
// The path is quoted as typed and not resolved: ~ stays ~ and dirlink keeps the name of the link.
// When a path is glued to an option, the whole word is quoted, as with -coverprofile=../cover.out.
std::string outside(const std::string& path) {
  return "BLOCKED: The path '" + path + "' is outside the project root.";
}
// Refuses the shape of a git subcommand as a whole, so the message names no single word, unlike
// the option helper.
std::string git_form(const std::string& subcommand) {
  return "BLOCKED: Only the read-only forms of 'git " + subcommand + "' are allowed.";
}

struct Case {
  std::string command;
  // Holds nullopt when the command must pass, otherwise the exact refusal.
  Expected message;
};

// A project whose names.txt lists a file outside it; links in it lead out.
class ShellKnownOptions : public ::testing::Test {
 protected:
  // GoogleTest constructs a new fixture for each test, so the tests share no files. The body can
  // use dir_ and project_ because members are initialised before it runs.
  ShellKnownOptions() {
    write_file(dir_ / "outside/secret.txt", "secret\n");
    // The NUL is added as a char, because --files0-from expects names ended by NUL. Written as the
    // string literal "\0" it would append nothing, since a C string ends at its first NUL.
    write_file(project_ / "names.txt", (dir_ / "outside/secret.txt").string() + '\0');
    write_file(project_ / "a.txt", "a\n");
    write_file(project_ / "setup.py", "\n");
    write_file(project_ / "src/main.rs", "fn main() {}\n");
    fs::create_directories(project_ / "docs");
    fs::create_directories(project_ / "lib");
    // The word dirlink has no leading slash and no "..", so its text alone looks like a path in
    // the project. Refusing it takes following the link.
    fs::create_symlink(dir_ / "outside", project_ / "dirlink");
  }

  // Judges the commands without running them. The checks do not stop at the first failure, and the
  // command is attached to each one, so a single run shows which entries of a table are wrong.
  void expect(const std::vector<Case>& cases, ShellReach reach) const {
    for (const Case& c : cases) {
      // The config is null here, so no project test command is configured. The project root is the
      // folder that relative paths such as ../outside are expected to be judged against.
      const auto [blocked, message] =
          is_command_blocked(c.command, nullptr, {.project_root = project_, .reach = reach});
      // The flag and the message are checked separately, so a refusal without a message fails, and
      // so does a message on a command that passes.
      EXPECT_EQ(blocked, c.message.has_value()) << c.command;
      EXPECT_EQ(message, c.message) << c.command;
    }
  }

  TempDir dir_;
  // Must stay below dir_, since members are initialised in the order of declaration. The folder is
  // a sibling of outside, which is why ../outside in the cases names a directory that exists.
  fs::path project_ = dir_ / "project";
};

// Guards against a policy that grows too strict. The forms cover clustered letters (ls -lhS),
// glued values (sort -t, -k2), separate values (head -n 20), bare numbers (grep -5) and options
// after an operand (git config --get remote.origin.url --local). The echo case uses the word that
// is refused for sort in the next test: echo just prints it, so options have to be judged per
// program.
TEST_F(ShellKnownOptions, EverydayFormsPassInStepsThatOnlyRead) {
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
      {"git shortlog -sn", std::nullopt},
      {"git describe --tags --always", std::nullopt},
      {"git cat-file -p HEAD", std::nullopt},
      {"git config --local --list", std::nullopt},
      {"git config --get remote.origin.url --local", std::nullopt},
      {"git remote -v", std::nullopt},
      {"git remote get-url origin", std::nullopt},
  };
  expect(cases, ShellReach::kInspect);
  // The wider reach must not refuse what the narrower one lets through, so the same table is
  // judged again.
  expect(cases, ShellReach::kRunChecks);
}

// A path check on the command line is not enough for these options. In sort
// --files0-from=names.txt the one path typed lies inside the project, yet the file lists
// outside/secret.txt, which sort would then read. The remaining cases are other options that are
// not on the known lists, such as dir -RL, which follows links.
TEST_F(ShellKnownOptions, OptionsThatReadNamesFromAFileNeedApproval) {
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

// Git can reach beyond the repository through its configuration and can start helpers: --help
// opens a manual viewer, --show-signature runs a signature checker and --textconv runs configured
// converters. The config cases show an order of judgement: without --local the form is refused,
// even with --file present, and once --local is there the offending option is named instead.
TEST_F(ShellKnownOptions, GitReadsOnlyTheRepositoryAndStartsNothing) {
  expect(
      {
          {"git config --list --file evil.cfg --includes", git_form("config")},
          {"git config --list", git_form("config")},
          {"git config --get http.extraHeader", git_form("config")},
          {"git config --list --global", git_form("config")},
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

// Whether the first operand is a pattern or a path depends on the options. In rg x ~ the x is the
// pattern and ~ the path, but with --files, --type-list or -e the first operand is already a path.
// Skipping it as a pattern would let rg --files ../outside through.
TEST_F(ShellKnownOptions, OperandsAreJudgedAsTheProgramReadsThem) {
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

// Listing processes can show the arguments and, with ps e, the environment of programs that have
// nothing to do with the project. For steps that just read, the program itself is therefore
// refused, whatever its options.
TEST_F(ShellKnownOptions, StepsThatOnlyReadSeeNoOtherProcess) {
  expect(
      {
          {"ps eww -C sleep", na("ps")},
          {"ps axeww", na("ps")},
          {"ps aux", na("ps")},
          {"Get-Process", na("Get-Process")},
          {"tasklist", na("tasklist")},
      },
      ShellReach::kInspect);
  // With the wider reach ps is admitted, but its letters mean different things with and without a
  // dash. In -ef the e selects processes and passes, while a bare e, as in axeww, eww or the last
  // word of ps -ef e, prints environments and is refused.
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

// An @ word makes a runner take further arguments from a file, where the policy would not see
// them. A dotted name after -W or as a reporter makes it import that module. The flow cases cover
// a command that does not end by itself unless an operand such as check is given.
TEST_F(ShellKnownOptions, RunnersReadNoResponseFileAndImportNoModuleTheModelNames) {
  // The -W spellings pin down which word is reported: -Werror::evil.Warning is glued and quoted
  // whole, while in -xW ignore::evil.W the value is a separate word, so just -xW is named.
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

// Sets the harmless neighbours beside the refusals of the test above: -W error::DeprecationWarning
// names no module, and unittest accepts a file path or discover where a dotted module name is
// refused. The entries from ../cover.out on mark where the leniency ends.
TEST_F(ShellKnownOptions, OrdinaryRunnerFormsAreNotOverAsked) {
  // Words after -- are judged too, and by subcommand: -D warnings passes for cargo clippy, while
  // -x after cargo check does not. For make the -- does not turn CC=rm into a target, as make
  // still reads it as a variable, so it is refused.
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
}  // namespace vilmep::ai::tools::known_options_test
