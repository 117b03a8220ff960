#include "vilmep/app/command_line.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/pystr.hpp"

#include "vilmep/app/program_info.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vilmep::testing::LogCapture;
using vilmep::testing::ScopedCwd;
using vilmep::testing::ScopedEnv;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// A project folder as the current directory and a home folder holding g.md, with link.md in the
// project pointing to it and a folder "sub".
class CommandLineTest : public ::testing::Test {
 protected:
  CommandLineTest() : root_(fs::canonical(dir_.path())), cwd_(root_) {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "sub");
    write_file(root_ / "home/g.md", "Add a cache\n");
    fs::create_symlink(root_ / "home/g.md", root_ / "link.md");
    env_.set("HOME", (root_ / "home").string());
    env_.unset("VILMEP_UNSET_VARIABLE");
  }

  // `{root}` and `{home}` in `text` replaced by the folders' paths.
  std::string fill(const std::string& text) const {
    std::string filled = text::replace(text, "{home}", (root_ / "home").string());
    return text::replace(filled, "{root}", root_.string());
  }

  TempDir dir_;
  fs::path root_;
  ScopedCwd cwd_;
  ScopedEnv env_;
};

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts)
    out += (out.empty() ? "" : " ") + part;
  return out;
}

struct Case {
  std::vector<std::string> argv;
  std::optional<int> exit_code;
  std::string error;        // the usage error's message (status 2), else the exact stderr text
  std::string cli_options;  // JSON with {root}/{home} placeholders, checked when there is no exit
};

TEST_F(CommandLineTest, ArgumentsGiveStatusMessagesAndOptions) {
  const std::vector<Case> cases = {
      {{}, std::nullopt, "", "{}"},
      {{"--goal", "a.md", "--goal", "b.md"}, 2, "multiple --goal options are not allowed", ""},
      {{"--goal=a.md", "-gb.md"}, 2, "multiple --goal options are not allowed", ""},
      {{"--goal", "-gx.md"}, 2, "multiple --goal options are not allowed", ""},
      {{"--goal", "a.md", "--", "--goal", "b.md"},
       2,
       "multiple --goal options are not allowed",
       ""},
      {{"--go", "a.md"}, 2, "unrecognized arguments: --go a.md", ""},
      {{"-g", "a.md"}, 2, "unrecognized arguments: -g a.md", ""},
      {{"stray", "--exit", "-x"}, 2, "unrecognized arguments: stray -x", ""},
      {{"--yolo=1"}, 2, "argument --yolo: ignored explicit argument '1'", ""},
      {{"--full-auto=false"}, 2, "argument --full-auto: ignored explicit argument 'false'", ""},
      {{"--usage"}, 2, "argument --usage: expected one argument", ""},
      {{"--focus", "--exit"}, 2, "argument --focus: expected one argument", ""},
      {{"--thinking", "extreme"},
       2,
       "Invalid --thinking value: extreme (expected: more|fast|default)",
       ""},
      {{"--focus", "a,b"}, 2, "", ""},
      {{"--goal", ""}, 2, "argument --goal: needs a file name", ""},
      {{"--goal="}, 2, "argument --goal: needs a file name", ""},
      {{"--goal", "missing.md"}, 1, "Error: goal file not found: {root}/missing.md\n", ""},
      {{"--goal=./sub/../nothing/x.md"},
       1,
       "Error: goal file not found: {root}/nothing/x.md\n",
       ""},
      {{"--benchmark"},
       std::nullopt,
       "",
       R"({"benchmark":true,"no_index":true,"exit":true,"full_auto":true,"yolo":true})"},
      {{"--focus", "src", "--focus=tests", "--ignore", "dist"},
       std::nullopt,
       "",
       R"({"focus":["src","tests"],"ignore":["dist"]})"},
      {{"--thinking", "more", "--llm-family=openai", "--exit", "--no-index", "--commit"},
       std::nullopt,
       "",
       R"({"thinking":"MORE","llm_family":"OPENAI","exit":true,"no_index":true,"commit":true})"},
      {{"--goal", "~/g.md"}, std::nullopt, "", R"({"goal":"{home}/g.md"})"},
      {{"--goal", "$HOME/g.md"}, std::nullopt, "", R"({"goal":"{home}/g.md"})"},
      {{"--goal=${HOME}/./g.md"}, std::nullopt, "", R"({"goal":"{home}/g.md"})"},
      {{"--goal", "link.md"}, std::nullopt, "", R"({"goal":"{home}/g.md"})"},
      {{"--goal", "sub/"}, std::nullopt, "", R"({"goal":"{root}/sub"})"},
      {{"--usage", "out//./u.jsonl"}, std::nullopt, "", R"({"usage":"out/u.jsonl"})"},
      {{"--usage=~/stats/u.jsonl"}, std::nullopt, "", R"({"usage":"{home}/stats/u.jsonl"})"},
      {{"--usage", "$VILMEP_UNSET_VARIABLE/u.jsonl"},
       std::nullopt,
       "",
       R"({"usage":"$VILMEP_UNSET_VARIABLE/u.jsonl"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.argv));
    CommandLine result = parse_command_line(c.argv);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, "");
    if (c.exit_code == 2) {
      EXPECT_THAT(result.err, ::testing::StartsWith(usage_summary() + "vilmep: error: "));
      if (!c.error.empty()) {
        EXPECT_EQ(result.err, usage_summary() + "vilmep: error: " + c.error + "\n");
      }
    } else if (c.exit_code) {
      EXPECT_EQ(result.err, fill(c.error));
    } else {
      EXPECT_EQ(result.err, "");
      // Compared as unordered maps: the order of the entries carries no meaning.
      EXPECT_EQ(nlohmann::json::parse(result.cli_options.dump()),
                nlohmann::json::parse(fill(c.cli_options)));
    }
  }
}

TEST_F(CommandLineTest, MissingGoalFileIsLoggedAtErrorLevel) {
  LogCapture log;
  parse_command_line({"--goal", "missing.md"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{fill("ERROR Error: goal file not found: "
                                                       "{root}/missing.md")});
}

// A name too long for the system is said so, with the name shortened, not echoed whole.
TEST_F(CommandLineTest, AGoalFileNameTooLongIsSaidShortened) {
  const CommandLine result = parse_command_line({"--goal", std::string(5000, 'n') + ".md"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, ::testing::StartsWith("Error: the goal file's name is too long ("));
  EXPECT_THAT(result.err, ::testing::HasSubstr(" characters): "));
  EXPECT_THAT(result.err, ::testing::HasSubstr("n\u2026n"));
  EXPECT_LT(result.err.size(), 300u);
}

// Standard error shows names and arguments as the screen shows untrusted text: no escape
// sequence reaches it raw, and a goal file's name shows its hidden characters as escapes.
TEST_F(CommandLineTest, ErrorsShowNamesWithoutEscapeSequences) {
  const CommandLine missing = parse_command_line({"--goal", "g\x1b]0;owned\x07\u2800.md"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            fill("Error: goal file not found: '{root}/g\\x1b]0;owned\\x07\\u2800.md'\n"));
  const CommandLine unknown = parse_command_line({"--bad\x1b[2J\u202e"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.err, usage_summary() + "vilmep: error: unrecognized arguments: --bad\\u202e\n");
}

// A usage file that could never be written (a named pipe, a folder) is refused before anything
// runs; a missing one or a regular file is taken.
TEST_F(CommandLineTest, AUsageFileThatIsNoRegularFileIsRefused) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  write_file(root_ / "u.jsonl", "");
  struct UsageCase {
    std::string name;
    std::optional<int> exit_code;
  };
  for (const UsageCase& c :
       {UsageCase{"pipe", 1}, UsageCase{"sub", 1}, UsageCase{"u.jsonl", std::nullopt},
        UsageCase{"new.jsonl", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    const CommandLine result = parse_command_line({"--goal", "link.md", "--usage", c.name});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err,
              c.exit_code ? "Error: the usage file " + c.name + " is not a regular file\n" : "");
  }
}

// A goal given by a shell's "<(...)" names a pipe as /dev/fd/N: that name is kept, since the link
// it is leads to no path.
TEST(CommandLineGoalPath, APipeIsNamedAsGiven) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string path = "/dev/fd/" + std::to_string(ends[0]);
  EXPECT_EQ(goal_file_path(path, "/"), path);
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST_F(CommandLineTest, HelpAndVersionAnswerWithoutOptions) {
  for (const char* flag : {"-h", "--help"}) {
    CommandLine result = parse_command_line({"--exit", flag, "--no-such-option"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, help_text());
    EXPECT_EQ(result.err, "");
  }
  CommandLine version = parse_command_line({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, version_text() + "\n");
}

TEST(CommandLineHelp, ListsEveryOptionInOrderWithPlaceholdersAndHelp) {
  const std::string usage = usage_summary();
  EXPECT_TRUE(usage.starts_with("usage: vilmep [-h] [--goal GOAL] [--exit] [--no-index]"));
  for (const std::string& line : text::split(usage, "\n"))
    EXPECT_LE(line.size(), 80u) << line;
  const std::string one_line = joined(text::split(usage));
  EXPECT_THAT(one_line, HasSubstr("[--usage USAGE] [--full-auto] [--yolo] [--thinking LEVEL] "
                                  "[--llm-family FAMILY] [--commit]"));
  EXPECT_THAT(one_line, HasSubstr("[--no-build] [--focus GLOB_PATTERN] [--ignore GLOB_PATTERN]"));

  const std::string help = help_text();
  const std::vector<std::string> listed = {
      "  -h, --help            show this help message and exit\n",
      "  --goal GOAL           Path to a goal file\n",
      "  --exit                Exit Vilmep after goal completion\n",
      "  --no-index            Vilmep will not index the codebase\n",
      "  --benchmark           Enable benchmark mode: shortcut for --no-index --exit\n"
      "                        --full-auto --yolo\n",
      "  --usage USAGE         Save session usage stats\n",
      "  --full-auto           Fully automatic execution; no user input required\n",
      "  --thinking LEVEL      Set thinking level: more|fast\n",
      "  --llm-family FAMILY   Set LLM family: openai|gemini|anthropic|xai\n",
      "  --no-build            The project will not be built\n",
      "  --focus GLOB_PATTERN  File(s) to focus on (reverse of ignore)\n",
      "  --ignore GLOB_PATTERN\n                        File(s) to ignore\n",
  };
  std::size_t at = 0;
  for (const std::string& entry : listed) {
    const std::size_t found = help.find(entry, at);
    ASSERT_NE(found, std::string::npos) << entry << "\n" << help;
    at = found + entry.size();
  }
}

}  // namespace
}  // namespace vilmep
