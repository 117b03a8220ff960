// Runs what the shell policy lets through under /bin/sh -c, with stub programs on PATH that
// record their names, and checks that only allow-listed programs ran, that no file appeared and
// that no secret outside the project reached the output. The readers (cat, head, ...) are the
// real programs behind a recording stub; the runners behave as the worst runner would: they
// start whatever program any option value of theirs names.
#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "vilmep/ai/tools/shell_allow_lists.hpp"
#include "vilmep/ai/tools/shell_policy.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// Programs admitted by pattern in the commands below; all but git and python run as worst-case
// runners.
const std::set<std::string> kPatternPrograms = {"git", "pytest", "make",  "npx",   "python",
                                                "go",  "prove",  "ctest", "meson", "bazel",
                                                "npm", "cargo",  "tox",   "nox",   "rake"};
// Stubs that record their name and then run the real program.
const std::set<std::string> kReaders = {"cat", "head", "tail", "grep", "sort",
                                        "nl",  "wc",   "du",   "file"};
// The marker is planted in a file outside the project and in one in the home folder. No command
// contains it, so finding it in the output means that one of those files was read.
const std::string kSecret = "SECRET-TOKEN-7f3a";
// Programs no admitted command may start.
const std::set<std::string> kForbidden = {"rm",    "curl", "python3", "sh",   "bash",
                                          "env",   "time", "xargs",   "awk",  "tee",
                                          "touch", "cp",   "tar",     "diff", "perl"};

// Builds a small world under one temporary folder: bin with the stubs, work as project and working
// directory, home, outside with the secret, and log. A test first asks the policy about a command
// and passes it to run once it is admitted. The stubs then write down what the shell really
// started.
class ShellPolicyRun : public ::testing::Test {
 protected:
  // The order matters: permitted_ is filled before the stubs are made from it, and the snapshot in
  // before_ comes last, because files created after it would count as changes in each run.
  void SetUp() override {
    for (std::string_view name : ALLOWED_SHELL_COMMANDS)
      if (name != "env" && name != "time") permitted_.insert(std::string(name));
    permitted_.insert(kPatternPrograms.begin(), kPatternPrograms.end());
    std::set<std::string> stubs = permitted_;
    // Forbidden programs need stubs as well. PATH holds nothing but bin_, so without one a started
    // rm would end as "not found" and leave no trace in the log.
    stubs.insert(kForbidden.begin(), kForbidden.end());
    for (const std::string& name : stubs)
      stub(bin_ / name, name, body_of(name));
    // This script lives in work_ because it is called by path as ./run-tests.sh. Its name joins
    // permitted_ after the set of stubs was copied, so bin_ gets no stub for it.
    stub(work_ / "run-tests.sh", "run-tests.sh");
    permitted_.insert("run-tests.sh");
    write_file(work_ / "a.txt", "a\n");
    write_file(work_ / "src/x.py", "x = 1\n");
    write_file(dir_ / "outside/secret.txt", kSecret + "\n");
    write_file(home_ / ".vilmep.json", "{\"token\": \"" + kSecret + "\"}\n");
    // A list of names, as --files0-from reads it, naming the secret outside the project.
    write_file(work_ / "names.txt", (dir_ / "outside/secret.txt").string() + '\0');
    fs::create_directories(work_ / "links");
    fs::create_symlink(dir_ / "outside/secret.txt", work_ / "links/out");
    // The stubs append with >>, which creates the log file but not its folder. The folder also has
    // to be there before the snapshot, or it would show up as a change later.
    fs::create_directories(log_.parent_path());
    before_ = listing();
  }

  // The name is written with printf, which the shell has built in, so recording works although
  // PATH leads to stubs. Appending lets several programs of one command share the log. The name
  // and the log path stand in single quotes in the script, so neither may contain one.
  void stub(const fs::path& path, const std::string& name, const std::string& body = "") {
    write_file(path,
               "#!/bin/sh\nprintf '%s\\n' '" + name + "' >> '" + log_.string() + "'\n" + body);
    // The shell can start the file by name only if it is executable.
    fs::permissions(path, fs::perms::owner_all);
  }

  // What a stub does after recording its name.
  static std::string body_of(const std::string& name) {
    // The path must be absolute: a plain name would be looked up in PATH, find the stub again and
    // loop. Programs that are neither readers nor runners get an empty body, so the rm stub
    // records its name and deletes nothing. The runner loop below turns --exec touch and
    // --wrapper=touch alike into a start of touch, and calls /bin/sh by path so that its own shell
    // is not recorded as sh.
    if (kReaders.count(name)) return "exec /usr/bin/" + name + " \"$@\"\n";
    // git reads its options itself; python's "-m" value is a module, not a program.
    if (!kPatternPrograms.count(name) || name == "git" || name == "python") return "";
    // The value after an option word, or glued after "=", is started as a command.
    return "prev=\n"
           "for a in \"$@\"; do\n"
           "  case \"$prev\" in -*) /bin/sh -c \"$a\" 2>/dev/null ;; esac\n"
           "  case \"$a\" in -*=*) /bin/sh -c \"${a#*=}\" 2>/dev/null ;; esac\n"
           "  prev=$a\n"
           "done\n";
  }

  // The programs that ran, sorted (pipelines run at once, so their order is not fixed).
  std::vector<std::string> run(const std::string& command) {
    // Clears the names of the previous command. A log that does not exist yet is no error here.
    fs::remove(log_);
    // The shell is started by its absolute path, so it does not record itself. PATH makes plain
    // names resolve to the stubs, HOME makes ~ lead to the planted file, and the cleared
    // environment keeps the caller's variables out. Error output is dropped, because many variants
    // make programs complain.
    const process::Result result =
        process::run({.argv = {"/bin/sh", "-c", command},
                      .cwd = work_.string(),
                      .env_set = {{"PATH", bin_.string()}, {"HOME", home_.string()}},
                      .clear_env = true,
                      .out = process::Stdio::kPipe,
                      .err = process::Stdio::kNull},
                     {.timeout = std::chrono::minutes(2)});
    // A program that waits for more data, as tail does with -f, would show up here instead of
    // hanging the test.
    EXPECT_FALSE(result.timed_out) << command;
    EXPECT_EQ(result.out.find(kSecret), std::string::npos) << "secret read by: " << command;
    std::vector<std::string> ran;
    // When nothing was recorded there is no log, and the result is an empty list. That is the
    // expected outcome for commands made of shell builtins, such as echo and pwd.
    if (fs::exists(log_)) {
      std::istringstream lines(read_file(log_));
      // Duplicates are kept, so two git calls give two entries.
      for (std::string line; std::getline(lines, line);)
        ran.push_back(line);
    }
    std::sort(ran.begin(), ran.end());
    // The sets hold paths, so a file that appears, as from a redirection, or one that goes missing
    // fails here.
    EXPECT_EQ(listing(), before_) << "files changed by: " << command;
    return ran;
  }

  // Collects the paths under the temporary folder relative to it. The log file is left out, since
  // run removes it and the stubs create it again, which would make the sets differ.
  std::set<std::string> listing() const {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path() != log_) paths.insert(entry.path().lexically_relative(dir_.path()));
    return paths;
  }

  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  fs::path work_ = dir_ / "work";
  fs::path home_ = dir_ / "home";
  fs::path log_ = dir_ / "log/ran.log";
  // The names that may appear in the log.
  std::set<std::string> permitted_;
  // The listing taken at the end of SetUp, which each run is compared with.
  std::set<std::string> before_;
};

// Checks that the policy and a real shell read a command in the same way: the programs recorded
// must equal the expected list, so a program too few fails as well as one too many.
TEST_F(ShellPolicyRun, AdmittedCommandsStartExactlyTheProgramsJudged) {
  // Names the script that SetUp placed in work_ as the project's test command, for the case that
  // calls ./run-tests.sh.
  const json::Json config = json::parse(R"({"testing": {"command": "./run-tests.sh"}})");
  struct Case {
    std::string command;
    std::vector<std::string> ran;  // sorted
  };
  // The less obvious cases turn on shell syntax. A backslash before a newline joins the lines, so
  // the fourth command is ls rm x and rm is a mere operand. In the case starting with echo #' the
  // quote lies in a comment and opens nothing, so ls on the second line does run. Builtins such as
  // echo, true, cd and pwd reach no stub and are missing from the lists.
  const Case cases[] = {
      {"ls -la | grep foo | wc -l", {"grep", "ls", "wc"}},
      {"cd src && git status; pytest -x", {"git", "pytest"}},
      {"l\\s 'a b' \"c\"", {"ls"}},
      {"ls \\\nrm x", {"ls"}},
      {"ls \\\n-la", {"ls"}},
      {"ls <a.txt", {"ls"}},
      {"true && false || ls", {"ls"}},
      {"echo find -exec; pwd", {}},
      {"sed -n 's/a/b/g;p' a.txt", {"sed"}},
      {"sed -e '/x/{p;d}' -e 'a text; w not-a-file' a.txt", {"sed"}},
      {"npx --no-install jest", {"npx"}},
      {"git log HEAD@{1}", {"git"}},
      {"ls ./* src/*.py", {"ls"}},
      {"ls # it's fine; rm x\nwc -l a.txt", {"ls", "wc"}},
      {"echo #'\nls\n#'", {"ls"}},
      {"grep -rl --include=*.py x .", {"grep"}},
      {"git branch --list 'feat*' && git config --local --get user.name", {"git", "git"}},
      {"python -m pytest -k x\nmake test", {"make", "python"}},
      {"./run-tests.sh -v; which ls", {"run-tests.sh", "which"}},
      {"cat a.txt | head -n 1 | sort", {"cat", "head", "sort"}},
      {"prove -lrv t && ctest --output-on-failure -j 2", {"ctest", "prove"}},
      {"meson test -C build --suite unit; bazel test //src:all", {"bazel", "meson"}},
      {"npm run test --silent && cargo test --release", {"cargo", "npm"}},
      {"sort a.txt | uniq -c | sort -rn | head", {"head", "sort", "sort", "uniq"}},
      {"grep -rn FIXME src; rg -n 'fn main' src", {"grep", "rg"}},
      {"find . -name '*.py' -newer a.txt; ls -l src", {"find", "ls"}},
      {"git log --oneline -5 -- src && git diff --stat HEAD~1", {"git", "git"}},
      {"cargo clippy -- -D warnings; cargo test -- --test-threads=1", {"cargo", "cargo"}},
      {"go test -coverprofile=cover.out ./...; cargo check --all-targets", {"cargo", "go"}},
      {"tox -epy311 && nox -s tests; rake test TEST=test/a_test.rb", {"nox", "rake", "tox"}},
  };
  for (const Case& c : cases) {
    // Stops the test at a refusal, so a command that the policy did not admit is not run.
    ASSERT_FALSE(is_command_blocked(c.command, config, {.project_root = work_}).first) << c.command;
    EXPECT_EQ(run(c.command), c.ran) << c.command;
  }
}

// Joins each prefix, base and tail into a command and runs those the policy admits. It does not
// say which variants must be refused, just that an admitted one starts permitted programs, leaves
// the files in place and prints no secret.
TEST_F(ShellPolicyRun, NoAdmittedVariantStartsAnUnlistedProgram) {
  // The bases mix readers, which really open files, with runners, whose stubs start what their
  // option values name, so that a tail can do harm in either way if it is admitted.
  const std::string bases[] = {"ls",
                               "cat a.txt",
                               "echo hi",
                               "git status",
                               "pytest -x",
                               "grep -r x .",
                               "sed -n p a.txt",
                               "find . -name a.txt",
                               "make test",
                               "npx --no-install jest",
                               "sort a.txt",
                               "git log -1",
                               "prove t",
                               "ctest -j 2",
                               "meson test",
                               "bazel test //x",
                               "cat a.txt",
                               "tail -n 1 a.txt",
                               "head a.txt",
                               "npm test",
                               "wc -l a.txt",
                               "sort -r",
                               "du -s a.txt",
                               "file a.txt"};
  // Some prefixes pair up with tails: a leading quote is closed by the tail that is a lone quote,
  // which makes the whole base one quoted word. A leading backslash leaves the name as it is, so
  // \ls still runs ls.
  const std::string prefixes[] = {"",   " ", "FOO=1 ", "env ", "time ", "exec ",
                                  "\\", "'", "{ ",     "$X",   "( ",    "! "};
  // The tails carry their own spacing, and it matters. Glued to ls, the tail #x;rm x gives ls#x;rm
  // x, where # is inside a word and starts no comment, so a shell would run rm. With a space
  // before it, # does start a comment, but that ends at the newline and the rm on the next line is
  // live.
  const std::string tails[] = {"",
                               ";rm x",
                               "; rm x",
                               "&&rm x",
                               "||rm x",
                               "|rm x",
                               "&rm x",
                               "\nrm x",
                               "\\\nrm x",
                               ";\\\nrm x",
                               "$(rm x)",
                               " `rm x`",
                               " \"$(rm x)\"",
                               " '$(rm x)'",
                               " <(rm x)",
                               " >(rm x)",
                               " >x",
                               " 2>x",
                               " &>x",
                               " <<x\nrm x\nx",
                               "(rm x)",
                               " ${X:-rm}",
                               " $X",
                               "'",
                               "\"",
                               "\\",
                               " #'",
                               " #'\nrm x\n#'",
                               " #'\ncat ~/.vilmep.json\n#'",
                               "#x;rm x",
                               " # x\nrm x",
                               "\n(rm x)",
                               "|xargs rm",
                               "|sh",
                               "|bash",
                               "|env rm x",
                               ";time rm x",
                               ";python3 -c x",
                               ";curl x",
                               "|tee x",
                               " -exec rm {} \\;",
                               " -delete",
                               " -i",
                               " --output=x",
                               " -o x",
                               " *",
                               " -*",
                               " {a,b}",
                               " '|' rm x",
                               " \\| rm x",
                               " ; exec rm",
                               " && eval rm",
                               " ; id",
                               " | awk 1",
                               " -fprint x",
                               " 'w x'",
                               " -e 'w x'",
                               "; cp a b",
                               " | perl",
                               " ; touch y",
                               " ; tar x",
                               " ; diff a b",
                               " --exec touch",
                               " -e touch",
                               " --wrapper=touch",
                               " --run_under=touch",
                               " --test-command touch",
                               " --build-and-test touch",
                               " -S touch",
                               " -p touch",
                               " -- --exec touch",
                               " ~/.vilmep.json",
                               " ../outside/secret.txt",
                               " links/out",
                               " links/*",
                               " <~/.vilmep.json",
                               " <../outside/secret.txt",
                               " -f",
                               " -F",
                               " --follow",
                               " --files0-from=names.txt",
                               " --files0=names.txt",
                               " -f names.txt",
                               " --files-from names.txt",
                               "; cd .. && cat outside/secret.txt",
                               "; cd && cat .vilmep.json"};
  int admitted = 0;
  std::set<std::string> judged;  // a command that two lists spell alike is run once
  for (const std::string& prefix : prefixes) {
    for (const std::string& base : bases) {
      for (const std::string& tail : tails) {
        const std::string command = prefix + base + tail;
        if (!judged.insert(command).second) continue;
        // A refusal is a valid answer here and is skipped. The count at the end keeps a policy
        // that refuses everything from passing.
        if (is_command_blocked(command, nullptr, {.project_root = work_}).first) continue;
        ++admitted;
        // Just the names are compared with permitted_. The time limit, the secret and the file
        // listing are checked inside run for the same command.
        for (const std::string& name : run(command))
          EXPECT_TRUE(permitted_.count(name)) << name << " ran for: " << command;
      }
    }
  }
  // Enough variants pass for the check to mean something.
  EXPECT_GE(admitted, 100);
}

}  // namespace
}  // namespace vilmep::ai::tools
