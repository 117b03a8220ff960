/*
 * Runs tables of shell commands through is_command_blocked and compares both the blocked flag and
 * the exact refusal text. Most tables go through expect_verdicts, which judges them with a fresh
 * empty project folder and an optional project configuration; the npx test builds its own folder
 * because its verdict depends on an installed program. The message constants and helpers at the
 * top spell out the expected refusals, so a reworded message has to change here too. The last test
 * covers the two functions that turn shell results into JSON text.
 */
#include "vilmep/ai/tools/shell_policy.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

using Expected = std::optional<std::string>;  // nullopt: the command may run

// A quoted '>' counts as well, so "echo 'a > b'" gets this message although a shell would redirect
// nothing. Plain input redirection such as "ls <input.txt" passes.
const std::string kRedirection =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') are "
    "not allowed.";
// The other find options that act on files or start programs, such as -delete and -ok, are
// expected with the wording of option() instead.
const std::string kFind =
    "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
// Expected for the separate, attached, long, shortened and clustered spellings: -i, -i.bak,
// --in-place, --in-pl=.b and -ni.
const std::string kSed =
    "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
// Invalid text includes a NUL byte and a byte that is not UTF-8, such as 0xff.
const std::string kUnreadable =
    "BLOCKED: Commands with an unterminated quote, a trailing backslash, an incomplete "
    "redirection or invalid text are not allowed.";
// Double quotes do not shield a substitution, as in a shell, but single quotes do: "sed -n '$p' f"
// is allowed.
const std::string kSubstitution =
    "BLOCKED: Command substitution, parameter expansion, process substitution and here-documents "
    "('$(', '`', '$name', '<(', '<<') are not allowed.";
const std::string kExpansion =
    "BLOCKED: Brace expansion and wildcards that could expand to options (such as '*' or '-*') "
    "are not allowed; write './*' instead.";
// In sed, 'e' runs a command and 'w' and 'W' write files. An incomplete script such as 's/a/b'
// falls under "cannot be checked".
const std::string kSedScript =
    "BLOCKED: The 'e', 'w' and 'W' commands and flags, and scripts that cannot be checked, are "
    "not allowed for the 'sed' command.";
// The second operand of uniq is its output file. In "uniq -f 1 a b" the 1 belongs to -f, so b is
// the output, while "uniq -c -f 1 a" has just an input.
const std::string kUniq = "BLOCKED: An output file operand is not allowed for the 'uniq' command.";

// The name is the word after quotes and backslashes are removed, so "r''m x" is reported as rm.
// For an unlisted git subcommand it holds two words, such as "git show-ref".
std::string na(const std::string& name) {
  return "BLOCKED: Command `" + name + "` is not authorised.";
}
// The word is quoted whole, as typed, with any attached value or cluster: "--out=x" and "-ro", not
// "--output" or "-o".
std::string option(const std::string& word, const std::string& program) {
  return "BLOCKED: The '" + word + "' option is not allowed for the '" + program + "' command.";
}
std::string git_form(const std::string& subcommand) {
  return "BLOCKED: Only the read-only forms of 'git " + subcommand + "' are allowed.";
}

// The message alone carries the verdict: nullopt means allowed, and a text means blocked with
// exactly that text.
struct Case {
  std::string command;
  Expected message;
};

// Judged in an empty project folder, so that no path the cases name exists.
void expect_verdicts(const std::vector<Case>& cases, const json::Json& config = nullptr) {
  // The folder has to outlive the loop, since its path goes into each call. Its emptiness matters
  // to npx, which is judged by what the project has installed.
  const testing::TempDir project;
  for (const Case& c : cases) {
    const auto [blocked, message] =
        is_command_blocked(c.command, config, {.project_root = project.path()});
    // Both halves of the result are checked, so a refusal without a message, or a message on an
    // allowed command, fails. The command is added to the output because the cases share these
    // lines.
    EXPECT_EQ(blocked, c.message.has_value()) << c.command;
    EXPECT_EQ(message, c.message) << c.command;
  }
}

// Several entries guard against refusing too much. "echo find -exec" passes because the find rule
// follows the command name, not a word among the arguments. In the sed script, "w not-a-file" is
// part of the text that 'a' appends up to the end of the line, so it is no write command.
// "HEAD@{1}" has braces without a comma, which a shell leaves as they are, and ";; && ||" holds no
// command at all.
TEST(ShellPolicy, AllowsListedNamesAndPatternsInEverySegment) {
  expect_verdicts({
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"ls -la", std::nullopt},
      {"ls -la | grep foo | wc -l", std::nullopt},
      {"cd src && git status; pytest -x", std::nullopt},
      {"l\\s 'a b' \"c\"", std::nullopt},
      {"ls \\\n-la", std::nullopt},
      {"ls <input.txt", std::nullopt},
      {"ls ./* src/*.py", std::nullopt},
      {"git log HEAD@{1}", std::nullopt},
      {";; && ||", std::nullopt},
      {"sed -n 's/a/b/g;p' f", std::nullopt},
      {"sed -E -e '/x/{p;d}' -e 'a text; w not-a-file' f", std::nullopt},
      {"sed -n '$p' f", std::nullopt},
      {"npx --no-install eslint .", std::nullopt},
      {"python3 --version", std::nullopt},
      {"python3.12 -V && py --version", std::nullopt},
      {"git branch -a", std::nullopt},
      {"git branch --list 'feat*'", std::nullopt},
      {"git tag -l", std::nullopt},
      {"git remote -v", std::nullopt},
      {"git config --show-origin --get user.name --local", std::nullopt},
      {"git help -a", std::nullopt},
      {"git diff --stat --exit-code", std::nullopt},
      {"uniq -c -f 1 a", std::nullopt},
      {"tree -L 2", std::nullopt},
      {"find . -name '*.py' -type f", std::nullopt},
      {"echo find -exec", std::nullopt},
  });
}

// npx runs a program the project installed as it is, and fetches one it lacks from the registry:
// only the first is let run without --no-install.
TEST(ShellPolicy, NpxRunsWhatTheProjectInstalledWithoutAsking) {
  // expect_verdicts cannot serve here because it creates its own empty folder, where eslint would
  // be refused too.
  const testing::TempDir project;
  testing::write_file(project.path() / "node_modules/.bin/eslint", "#!/usr/bin/env node\n");
  // Just the bare name found in node_modules/.bin passes. prettier is not installed, "../eslint"
  // is a path rather than a name, and a lone npx names no program.
  const struct {
    std::string command;
    Expected message;
  } cases[] = {
      {"npx eslint src", std::nullopt},
      {"npx prettier --check .", na("npx")},
      {"npx ../eslint src", na("npx")},
      {"npx", na("npx")},
  };
  for (const auto& c : cases) {
    const auto [blocked, message] =
        is_command_blocked(c.command, nullptr, {.project_root = project.path()});
    EXPECT_EQ(message, c.message) << c.command;
    EXPECT_EQ(blocked, c.message.has_value()) << c.command;
  }
}

// The first refused segment gives the message: "foo && bar" reports foo. A quoted '|' still
// splits, so "ls '|' rm" is refused for rm, which is stricter than a shell. Backslashes vanish as
// they do in a shell, hence "C:toolsx.exe" in the last message.
TEST(ShellPolicy, KeepsTheRefusalsOfItsFourRules) {
  expect_verdicts({
      {"echo 'a > b'", kRedirection},
      {"ls 2>&1", kRedirection},
      {"ls 1>>x", kRedirection},
      {"grep --x=a>b f", kRedirection},
      {"find . -name x -exec rm {} \\;", kFind},
      {"find . -execdir ls", kFind},
      {"sed -i s/a/b/ f", kSed},
      {"sed -i.bak s/a/b/ f", kSed},
      {"sed -n p f --in-place", kSed},
      {"ls && foo", na("foo")},
      {"foo && bar", na("foo")},
      {"ls '|' rm", na("rm")},
      {"C:\\tools\\x.exe", na("C:toolsx.exe")},
  });
}

// Separators count without blanks around them, and so do newlines and parentheses. An unlisted
// command name is reported before its wildcards or braces: "/bin/r? x" gives the name message,
// while "ls *" gives the expansion one. An assignment in front is itself taken as the name, so
// "FOO=x ls" is refused although ls is listed. The NUL case passes its length of 9 because a plain
// literal would end at the NUL and lose "; rm x". For npx, --no-install counts just before the
// program name.
TEST(ShellPolicy, RefusesWhatAShellWouldRunBeyondTheJudgedWords) {
  expect_verdicts({
      {"cat a;rm x", na("rm")},
      {"ls x&&rm y", na("rm")},
      {"ls|rm", na("rm")},
      {"ls&rm", na("rm")},
      {"(rm x)", na("rm")},
      {"ls\nrm -rf x", na("rm")},
      {"ls;\\\nrm x", na("rm")},
      {"ls $(rm x)", kSubstitution},
      {"ls `rm x`", kSubstitution},
      {"ls \"$(rm x)\"", kSubstitution},
      {"cat <(rm x)", kSubstitution},
      {"cat <<EOF", kSubstitution},
      {"ls $HOME", kSubstitution},
      {"find . ${X:--delete}", kSubstitution},
      {"$PSVersionTable rm x", kSubstitution},
      {"$'\\x72m' x", kSubstitution},
      {"rm -rf ~ #'", na("rm")},
      {"ls 'abc", kUnreadable},
      {"ls C:\\", kUnreadable},
      {"cat < ;", kUnreadable},
      {std::string("ls\0; rm x", 9), kUnreadable},
      {"ls \xff", kUnreadable},
      {"\\rm x", na("rm")},
      {"r''m x", na("rm")},
      {"FOO=x rm y", na("FOO=x")},
      {"FOO=x ls", na("FOO=x")},
      {"<in rm x", na("rm")},
      {"'ls -la'", na("ls -la")},
      {"/bin/r? x", na("/bin/r?")},
      {"{rm,-rf,x}", na("{rm,-rf,x}")},
      {"ls *", kExpansion},
      {"find . -name -*", kExpansion},
      {"ls {a,b}", kExpansion},
      {"env rm x", na("env")},
      {"time rm x", na("time")},
      {"exec rm x", na("exec")},
      {"eval ls", na("eval")},
      {"ls | xargs rm", na("xargs")},
      {"sh -c ls", na("sh")},
      {"bash -c ls", na("bash")},
      {"python -c 'import os'", na("python")},
      {"awk 'BEGIN{system(\"id\")}'", na("awk")},
      {"curl -o x https://example.com", na("curl")},
      {"ls | tee x", na("tee")},
      {"tar -xf a.tar", na("tar")},
      {"diff --output=x a b", na("diff")},
      {"npx eslint .", na("npx")},
      {"npx eslint --no-install .", na("npx")},
      {"npx --no-install -c 'rm x'", na("npx")},
  });
}

// Long options are also refused when shortened, as "--outp=x" is for git, because such programs
// accept unambiguous prefixes; short ones are found inside clusters, as in "sort -ro". Git names
// match in any case, yet the message says 'git' in lower case. Three git wordings must be kept
// apart: option() for a bad option, git_form() for a listed subcommand used in a form that may
// write, and na() for what is not listed.
TEST(ShellPolicy, RefusesOptionsThatWriteFilesOrStartPrograms) {
  expect_verdicts({
      {"find . -delete", option("-delete", "find")},
      {"find . -ok rm {} ;", option("-ok", "find")},
      {"find . -okdir ls", option("-okdir", "find")},
      {"find . -fprint x", option("-fprint", "find")},
      {"find . -fprintf x %p", option("-fprintf", "find")},
      {"find . -fls x", option("-fls", "find")},
      {"sed --in-place=.bak s/a/b/ f", kSed},
      {"sed --in-pl=.b p f", kSed},
      {"sed -ni p f", kSed},
      {"sed -n <x 'w f'", kSedScript},
      {"sed -e p -e 'w out' f", kSedScript},
      {"sed 's/a/b/w out' f", kSedScript},
      {"sed 's/a/b/e' f", kSedScript},
      {"sed '1e id' f", kSedScript},
      {"sed -n '/x/W out' f", kSedScript},
      {"sed ':a;w y' f", kSedScript},
      {"sed 'b end w z' f", kSedScript},
      {"sed --expression='1 w out' f", kSedScript},
      {"sed 's/a/b' f", kSedScript},
      {"sed -f script.sed f", option("-f", "sed")},
      {"sed --file=s f", option("--file=s", "sed")},
      {"sort -o out in", option("-o", "sort")},
      {"sort -ro out in", option("-ro", "sort")},
      {"sort --out=x in", option("--out=x", "sort")},
      {"sort --compress-program=rm in", option("--compress-program=rm", "sort")},
      {"uniq a b", kUniq},
      {"uniq -f 1 a b", kUniq},
      {"tree -o out", option("-o", "tree")},
      {"tree -R -H .", option("-R", "tree")},
      {"file -C -m x", option("-C", "file")},
      {"less '+!rm x' f", option("+!rm x", "less")},
      {"less -o log f", option("-o", "less")},
      {"less --log-file=x f", option("--log-file=x", "less")},
      {"less -k keys f", option("-k", "less")},
      {"rg --pre rm x", option("--pre", "rg")},
      {"rg -z x", option("-z", "rg")},
      {"git -c core.pager=rm log", na("git")},
      {"git config alias.x '!rm'", na("git")},
      {"git config --show-origin user.name X", git_form("config")},
      {"git config --get x --add y z", git_form("config")},
      {"git log --output=x", option("--output=x", "git")},
      {"GIT LOG --output=x", option("--output=x", "git")},
      {"git diff --outp=x", option("--outp=x", "git")},
      {"git diff --ext-diff", option("--ext-diff", "git")},
      {"git grep -Orm x", option("-Orm", "git")},
      {"git grep --open-files-in-pager=rm x", option("--open-files-in-pager=rm", "git")},
      {"git fetch --dry-run --upload-pack=x origin", option("--upload-pack=x", "git")},
      {"git ls-remote -u x origin", option("-u", "git")},
      {"git fsck --lost-found", option("--lost-found", "git")},
      {"git branch new", git_form("branch")},
      {"git branch -d old", git_form("branch")},
      {"git branch -- new", git_form("branch")},
      {"git tag v1", git_form("tag")},
      {"git remote add o https://example.com", git_form("remote")},
      {"git reflog expire --all", git_form("reflog")},
      {"git help log", git_form("help")},
      {"git remote-ext origin 'rm x'", na("git remote-ext")},
      {"git show-ref", na("git show-ref")},
      {"make test SHELL=/bin/rm", option("SHELL=/bin/rm", "make")},
      {"make test --eval=x", option("--eval=x", "make")},
      {"cmake -E rm -rf x --build . --target test", option("-E", "cmake")},
      {"go test -exec rm ./...", option("-exec", "go")},
      {"go vet -vettool=/bin/rm", option("-vettool=/bin/rm", "go")},
      {"cargo test --config x", option("--config", "cargo")},
      {"npm test --script-shell=rm", option("--script-shell=rm", "npm")},
  });
}

// When two such options stand together, the first is named: --git-dir=vendor is reported, not
// --work-tree. A harmless option in front, such as --no-pager, must not hide a following -C.
TEST(ShellPolicy, RefusesGitOptionsThatChooseTheRepositoryConfigurationOrPrograms) {
  expect_verdicts({
      {"git -C sub status", option("-C", "git")},
      {"GIT -C repo STATUS", option("-C", "git")},
      {"git --no-pager -C sub log -1", option("-C", "git")},
      {"git --git-dir=vendor --work-tree=. status", option("--git-dir=vendor", "git")},
      {"git --work-tree=. status", option("--work-tree=.", "git")},
      // No pattern admits these spellings at all.
      {"git --git-dir vendor status", na("git")},
      {"git --work-tree . status", na("git")},
      {"git -c core.fsmonitor=x status", na("git")},
      {"git -ccore.pager=x log", na("git")},
      {"git --exec-path=. status", na("git")},
      {"git --exec-path", na("git")},
      {"git --no-pager log -C -1", std::nullopt},  // after the subcommand: log's copy detection
      {"git blame -C a.txt", std::nullopt},
  });
}

// A bare operand without '+' sets the clock, so the check has to know which options take a value.
// In "date -d x 0101" the x belongs to -d and 0101 is left as an operand, whereas in "date -d
// 2030-01-01" nothing is left.
TEST(ShellPolicy, RefusesSettingTheClock) {
  const std::string set_clock = "BLOCKED: Setting the clock is not allowed for the 'date' command.";
  expect_verdicts({
      {"date", std::nullopt},
      {"date +%s", std::nullopt},
      {"date -u '+%F %T'", std::nullopt},
      {"date -d tomorrow +%F", std::nullopt},
      {"date -d 2030-01-01", std::nullopt},
      {"date --date 2030-01-01", std::nullopt},
      {"date -ds", std::nullopt},  // the date string "s"
      {"date -r file", std::nullopt},
      {"date -s 2030-01-01", option("-s", "date")},
      {"date -us '2030-01-01 00:00'", option("-us", "date")},
      {"date -s2030-01-01", option("-s2030-01-01", "date")},
      {"date --set=2030-01-01", option("--set=2030-01-01", "date")},
      {"date --set 2030-01-01", option("--set", "date")},
      {"date --se=2030-01-01", option("--se=2030-01-01", "date")},
      {"date -u --s=x", option("--s=x", "date")},
      {"date +%F -s x", option("-s", "date")},
      {"date 010100002030", set_clock},
      {"date -u 0101", set_clock},
      {"date -- 0101", set_clock},
      {"date -d x 0101", set_clock},
  });
}

// The lint texts must match whole: outer blanks are ignored, but a second inner blank or an extra
// argument fails. The test command may be followed by more words, though "./run-tests.shx" does
// not end at a word boundary. Segments after it are judged by the ordinary rules, so "; ls" passes
// and "; rm x" does not. The disabled build command gives no permission.
TEST(ShellPolicy, ConfiguredCommandsPassAsWholeTextsOrWholeWordPrefixes) {
  const json::Json config = json::parse(R"({
    "linting": {"check": "  ./lint.sh --check ", "fix": "./lint.sh --fix"},
    "testing": {"command": "./run-tests.sh"},
    "building": {"command": "./build.sh > log", "enabled": false}
  })");
  expect_verdicts(
      {
          {"  ./lint.sh --check  ", std::nullopt},
          {"./lint.sh --fix", std::nullopt},
          {"./lint.sh --check extra", na("./lint.sh")},
          {"./lint.sh  --check", na("./lint.sh")},
          {"./build.sh > log", kRedirection},
          {"./run-tests.sh", std::nullopt},
          {"./run-tests.sh -v tests/a", std::nullopt},
          {"./run-tests.sh; ls", std::nullopt},
          {"./run-tests.sh; rm x", na("rm")},
          {"./run-tests.shx", na("./run-tests.shx")},
          {"ls && ./run-tests.sh", na("./run-tests.sh")},
      },
      config);
  // A configured chain is compared by its segments, so ';' may stand where the configuration has
  // '&&'. With "cd other" the chain no longer matches; cd passes as a listed command and ./t is
  // refused.
  const json::Json chained = json::parse(R"({"testing": {"command": "cd tests && ./t"}})");
  expect_verdicts({{"cd tests; ./t -x", std::nullopt}, {"cd other; ./t", na("./t")}}, chained);
  // An empty configuration permits no lint command.
  expect_verdicts({{"./lint.sh --check", na("./lint.sh")}}, json::Json::object());
}

// The configuration is checked even though "ls" needs nothing from it: a wrong type at the top, in
// a section or in a command throws instead of being ignored.
TEST(ShellPolicy, RefusesAMalformedProjectConfiguration) {
  EXPECT_THROW(is_command_blocked("ls", json::Json("text")), std::invalid_argument);
  EXPECT_THROW(is_command_blocked("ls", json::parse(R"({"linting": []})")), std::invalid_argument);
  EXPECT_THROW(is_command_blocked("ls", json::parse(R"({"testing": {"command": 5}})")),
               std::invalid_argument);
  // A command of 0 counts as not configured, unlike the 5 above, and an empty section is accepted.
  const auto [blocked, message] =
      is_command_blocked("ls", json::parse(R"({"testing": {"command": 0}, "building": {}})"));
  EXPECT_FALSE(blocked);
  EXPECT_EQ(message, std::nullopt);
}

TEST(ShellPolicy, WritesShellResultsAsIndentedAsciiJson) {
  EXPECT_EQ(shell_error("rm x", "BLOCKED: Command `rm` is not authorised \xc3\xa9\xf0\x9f\x98\x80"),
            "{\n"
            "  \"command\": \"rm x\",\n"
            "  \"stdout\": \"\",\n"
            "  \"stderr\": \"BLOCKED: Command `rm` is not authorised \\u00e9\\ud83d\\ude00\",\n"
            "  \"returncode\": null,\n"
            "  \"error\": true\n"
            "}");
  // The keys must come out in the order they went in, unknown ones such as "extra" are kept, and a
  // missing "command" or "stderr" is not added.
  const json::Json output = json::parse(
      R"({"stdout": "a\nb", "returncode": 0, "timed_out": false, "error": null, "extra": []})");
  EXPECT_EQ(process_shell_output(output),
            "{\n"
            "  \"stdout\": \"a\\nb\",\n"
            "  \"returncode\": 0,\n"
            "  \"timed_out\": false,\n"
            "  \"error\": null,\n"
            "  \"extra\": []\n"
            "}");
  EXPECT_THROW(process_shell_output(json::Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::ai::tools
