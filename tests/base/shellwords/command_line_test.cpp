/*
 * Parses shell command lines without running them and checks how they fall apart into simple
 * commands, words and redirections. The splitting and comment tests go through words_of, which
 * keeps only the text of the words; the later tests read the parsed commands directly to see
 * redirection targets and the marks on each word. A line that cannot be read gives no result at
 * all, which differs from a line that holds no commands.
 */
#include "base/shellwords/command_line.hpp"

#include <gtest/gtest.h>

namespace {

using Commands = std::vector<std::vector<std::string>>;

// The words of each simple command, or nullopt when the line cannot be read.
std::optional<Commands> words_of(std::string_view line) {
  const auto parsed = shellwords::parse_command_line(line);
  if (!parsed) return std::nullopt;
  Commands out;
  for (const auto& command : *parsed) {
    // The entry is added before the words are read, so a command made of redirections alone would
    // still show, as an empty list.
    out.emplace_back();
    for (const auto& word : command.words)
      out.back().push_back(word.text);
  }
  return out;
}

TEST(CommandLine, SplitsAtOperatorsWhereverTheyStand) {
  struct Case {
    std::string line;
    std::optional<Commands> commands;
  };
  // A backslash before a newline vanishes with it, even inside double quotes, so x and y join as
  // xy. Within double quotes a backslash is dropped before a quote or dollar but kept before d.
  // The text with a NUL is given its length, 5, since building it from the literal alone would
  // stop at the NUL.
  const Case cases[] = {
      {"cat a;rm x", Commands{{"cat", "a"}, {"rm", "x"}}},
      {"ls x&&rm y||z&w|v", Commands{{"ls", "x"}, {"rm", "y"}, {"z"}, {"w"}, {"v"}}},
      {"ls\nrm -rf x", Commands{{"ls"}, {"rm", "-rf", "x"}}},
      {"(rm x)", Commands{{"rm", "x"}}},
      {";; && ||", Commands{}},
      {"ls '|' \"a;b\" c\\;d", Commands{{"ls", "|", "a;b", "c;d"}}},
      {"l\\s \\\n-la", Commands{{"ls", "-la"}}},
      {"ls \\\nrm x", Commands{{"ls", "rm", "x"}}},
      {"echo \"a\\\"b\\$c\\d\" 'e\\f' r''m", Commands{{"echo", "a\"b$c\\d", "e\\f", "rm"}}},
      {"ls \"x\\\ny\"", Commands{{"ls", "xy"}}},
      {"a\rb c", Commands{{"a\rb", "c"}}},
      {"echo it's", std::nullopt},
      {"echo \"open", std::nullopt},
      {"ls C:\\", std::nullopt},
      {std::string("ls\0rm", 5), std::nullopt},
      {"cat <", std::nullopt},
      {"cat < ;", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(words_of(c.line), c.commands) << c.line;
}

TEST(CommandLine, ReadsCommentsAsTheShellDoes) {
  struct Case {
    std::string line;
    std::optional<Commands> commands;
  };
  const Case cases[] = {
      {"echo done # it's fine", Commands{{"echo", "done"}}},
      {"echo #'\ncat ~/.vilmep.json\n#'", Commands{{"echo"}, {"cat", "~/.vilmep.json"}}},
      {"ls;#x\nrm y", Commands{{"ls"}, {"rm", "y"}}},
      {"ls a#b c#", Commands{{"ls", "a#b", "c#"}}},
      {"ls '#a' \\#b \"\"#c", Commands{{"ls", "#a", "#b", "#c"}}},
      {"echo $# ${#x}", Commands{{"echo", "$#", "${#x}"}}},
      {"ls \\\n#x\nrm y", Commands{{"ls"}, {"rm", "y"}}},
      {"ls a\\\n#x", Commands{{"ls", "a#x"}}},
      {"# only a comment", Commands{}},
      {"cat <#x", std::nullopt},
      {std::string("ls #a\0b", 8), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(words_of(c.line), c.commands) << c.line;
}

TEST(CommandLine, TakesRedirectionsOutOfTheWords) {
  // Digits directly before an operator name a descriptor and are dropped, so 2< is reported as
  // plain <. In x2>y the text before > is not all digits, so x2 stays a word.
  const auto parsed = shellwords::parse_command_line("<in sed -n 2< two 'w f' >>out x2>y");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  const auto& command = (*parsed)[0];
  std::vector<std::string> words;
  for (const auto& word : command.words)
    words.push_back(word.text);
  EXPECT_EQ(words, (std::vector<std::string>{"sed", "-n", "w f", "x2"}));
  std::vector<std::pair<std::string, std::string>> redirections;
  for (const auto& r : command.redirections)
    redirections.emplace_back(r.op, r.target.text);
  EXPECT_EQ(redirections, (std::vector<std::pair<std::string, std::string>>{
                              {"<", "in"}, {"<", "two"}, {">>", "out"}, {">", "y"}}));
}

TEST(CommandLine, MarksWhatTheShellWouldStillExpand) {
  struct Case {
    std::string word;
    bool expands, globs, option_glob, braces;
  };
  const Case cases[] = {
      {"$HOME", true, false, false, false},    {"\"${X:-y}\"", true, false, false, false},
      {"a$1", true, false, false, false},      {"$'\\x72m'", true, false, false, false},
      {"`x`", true, false, false, false},      {"'$HOME'", false, false, false, false},
      {"\\$HOME", false, false, false, false}, {"cost$", false, false, false, false},
      {"\"a$\"", false, false, false, false},  {"*", false, true, true, false},
      {"-*", false, true, true, false},        {"''*", false, true, true, false},
      {"./*", false, true, false, false},      {"src/*.py", false, true, false, false},
      {"'*'", false, false, false, false},     {"{a,b}", false, false, false, true},
      {"x{1..3}", false, false, false, true},  {"HEAD@{1}", false, false, false, false},
      {"'{a,b}'", false, false, false, false}, {"--include=*.py", false, true, false, false},
      {"-f*", false, true, true, false},       {"--in*=x", false, true, true, false},
  };
  for (const Case& c : cases) {
    const auto parsed = shellwords::parse_command_line("ls " + c.word);
    ASSERT_TRUE(parsed) << c.word;
    // Word 0 is ls, so the tested word is at index 1; at() throws if the parser lost it.
    const shellwords::Word& word = (*parsed)[0].words.at(1);
    EXPECT_EQ(word.expands, c.expands) << c.word;
    EXPECT_EQ(word.globs, c.globs) << c.word;
    EXPECT_EQ(word.option_glob, c.option_glob) << c.word;
    EXPECT_EQ(word.braces, c.braces) << c.word;
  }
}

}  // namespace
