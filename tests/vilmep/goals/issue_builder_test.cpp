// Goal directives in goal text and on the command line.
#include "vilmep/goals/issue_builder.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goals/directive_args.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using Strings = std::vector<std::string>;

class GoalDirectives : public ::testing::Test {
 protected:
  GoalDirectives() : session_(dir_.path(), &app_) {}
  // Joins style and text, so one comparison covers the colour, the wording and the order of the
  // lines.
  Strings printed() const {
    Strings out;
    for (const auto& p : app_.printed)
      out.push_back(p.style + ":" + p.text);
    return out;
  }
  TempDir dir_;
  FakeTerminalApp app_;
  // Declared last because it is built from the directory and the app above; members are destroyed
  // in reverse order, so the session goes before both.
  SessionFixture session_;
};

TEST_F(GoalDirectives, PlainGoalHasDefaults) {
  Issue issue = issue_builder("  Add a cache  ");
  EXPECT_EQ(issue.goal, "Add a cache");
  EXPECT_EQ(issue.focus, Strings{"**"});
  EXPECT_EQ(issue.user_lists.focus, Strings{"**"});
  EXPECT_TRUE(issue.ignore.empty());
  EXPECT_TRUE(issue.directives.empty());
  EXPECT_EQ(issue.thinking, ThinkingLevel::DEFAULT);
  EXPECT_FALSE(issue.llm_family);
  EXPECT_FALSE(issue.full_auto || issue.commit || issue.yolo.get() || issue.test);
  // The user's own list is a separate copy, so widening the working focus later must not show up
  // in it.
  issue.focus.push_back("src/**");
  EXPECT_EQ(issue.user_lists.focus, Strings{"**"});
}

// Each directive is cut out where it stands and the ends of the goal are trimmed, but inner spaces
// stay, which leaves two in "Fix  it". Names match in any letter case and as prefixes, so
// `#testing` acts as `#test` and leaves "ing". The `directives` list keeps the spelling, the order
// and the repeats of the text.
TEST_F(GoalDirectives, FlagsValuesAndRemoval) {
  struct Case {
    std::string input;
    std::string goal;
    Strings directives;
    std::function<bool(const Issue&)> check;
  };
  // A value is trimmed, and an empty `#thinking()` neither resets the level nor warns, so MAX
  // stays. Without its closing bracket `#focus(src` is plain text and the default focus remains.
  // Flags are also found inside a value: `#focus(#test)` switches testing on and sets the focus to
  // "#test", though it is listed as one directive.
  const std::vector<Case> cases = {
      {"Fix it #full-auto #commit",
       "Fix it",
       {"#full-auto", "#commit"},
       [](const Issue& i) { return i.full_auto && i.commit && !i.no_commit; }},
      {"Fix #FULL-AUTO it", "Fix  it", {"#FULL-AUTO"}, [](const Issue& i) { return i.full_auto; }},
      {"Run #testing", "Run ing", {"#test"}, [](const Issue& i) { return i.test && !i.no_test; }},
      {"x #no-test #no-clarify",
       "x",
       {"#no-test", "#no-clarify"},
       [](const Issue& i) { return i.no_test && !i.test && i.no_clarify && !i.clarify; }},
      {"x #thinking( max ) #thinking()",
       "x",
       {"#thinking( max )", "#thinking()"},
       [](const Issue& i) { return i.thinking == ThinkingLevel::MAX; }},
      {"x #llm-family(qwen)",
       "x",
       {"#llm-family(qwen)"},
       [](const Issue& i) { return i.llm_family == LlmFamily::QWEN; }},
      {"x #focus(src) #focus(lib) #focus(src) #ignore(a) #ignore(a)",
       "x",
       {"#focus(src)", "#focus(lib)", "#focus(src)", "#ignore(a)", "#ignore(a)"},
       [](const Issue& i) {
         // A repeated focus is dropped while a repeated ignore is kept, and the user's lists hold
         // the same values.
         return i.focus == Strings{"src", "lib"} && i.ignore == Strings{"a", "a"} &&
                i.user_lists.focus == Strings{"src", "lib"} && i.user_lists.ignore == i.ignore;
       }},
      {"x #focus(src", "x #focus(src", {}, [](const Issue& i) { return i.focus == Strings{"**"}; }},
      {"x #focus(#test)",
       "x",
       {"#focus(#test)"},
       [](const Issue& i) { return i.test && i.focus == Strings{"#test"}; }},
      {"#yolo #build",
       "",
       {"#yolo", "#build"},
       [](const Issue& i) { return i.yolo.get() && i.build; }},
      {"#hashtag stays", "#hashtag stays", {}, [](const Issue&) { return true; }},
  };
  for (const Case& c : cases) {
    Issue issue = issue_builder(c.input);
    EXPECT_EQ(issue.goal, c.goal) << c.input;
    EXPECT_EQ(issue.directives, c.directives) << c.input;
    EXPECT_TRUE(c.check(issue)) << c.input;
  }
  // None of the inputs above may warn, not even the unclosed or the empty one.
  EXPECT_TRUE(app_.printed.empty());
}

// A bad value is skipped without undoing a good one, whether it comes after it, as with HUGE, or
// before it, as with OPEN-AI.
TEST_F(GoalDirectives, BadValuesWarnAndKeepTheLastValidOne) {
  Issue issue =
      issue_builder("x #llm-family(open-ai) #thinking(more) #thinking(huge) #llm-family(gemini)");
  EXPECT_EQ(issue.thinking, ThinkingLevel::MORE);
  EXPECT_EQ(issue.llm_family, LlmFamily::GEMINI);
  // The thinking warning comes first although the bad family stands earlier in the text, so
  // warnings go by kind of directive and not by position. The value is shown in upper case.
  EXPECT_EQ(printed(), (Strings{"yellow:\nInvalid #thinking value: HUGE",
                                "yellow:\nInvalid #llm-family value: OPEN-AI"}));
}

TEST(CommandLineDirectives, TokensBecomeTypedValues) {
  // Tokens that are no directive, such as `goal.txt`, `--goal x` and `-v`, are passed over, and
  // `--` does not end the reading: the family after it still counts. A list flag adds to its list,
  // while for `--yolo` the later `=false` wins.
  const DirectiveArgs args = directive_args({"goal.txt",
                                             "--focus=src",
                                             "--focus",
                                             "tests",
                                             "--ignore= build",
                                             "--thinking",
                                             "More",
                                             "--commit=No",
                                             "--yolo",
                                             "--yolo=false",
                                             "--goal",
                                             "x",
                                             "-v",
                                             "--",
                                             "--no-yolo",
                                             "--llm-family=OpenRouter",
                                             "--focus",
                                             " lib",
                                             "--test",
                                             "false",
                                             "--focus=a=b"});
  // A value given as its own token keeps its leading space, as " lib" does, whereas `--ignore=
  // build` is trimmed. The split is at the first equals sign, so "a=b" survives.
  EXPECT_EQ(std::get<Strings>(args.at("focus")), (Strings{"src", "tests", " lib", "a=b"}));
  EXPECT_EQ(std::get<Strings>(args.at("ignore")), Strings{"build"});
  EXPECT_EQ(std::get<ThinkingLevel>(args.at("thinking")), ThinkingLevel::MORE);
  EXPECT_EQ(std::get<LlmFamily>(args.at("llm_family")), LlmFamily::OPENROUTER);
  EXPECT_FALSE(std::get<bool>(args.at("commit")));
  EXPECT_FALSE(std::get<bool>(args.at("yolo")));
  // A bare flag does not take the next token as its value: `--test false` means true, and "false"
  // is passed over.
  EXPECT_TRUE(std::get<bool>(args.at("test")));
  // Seven keys, with an underscore in `llm_family`; `--no-yolo` adds no entry of its own.
  EXPECT_EQ(args.size(), 7u);
  EXPECT_TRUE(directive_args({}).empty());
  EXPECT_TRUE(std::get<bool>(directive_args({"--commit= YES"}).at("commit")));
}

// A token that starts with a dash is not taken as a value, so `--focus -x` counts as missing one.
// An empty value after `=` gets the message for a bad value instead.
TEST(CommandLineDirectives, BadTokensGiveTheUsageMessages) {
  const std::vector<std::pair<Strings, std::string>> cases = {
      {{"--focus"}, "Missing value for --focus"},
      {{"--focus", "-x"}, "Missing value for --focus"},
      {{"--focus", "--ignore", "x"}, "Missing value for --focus"},
      {{"--focus=a,b"},
       "Invalid pattern: patterns must be supplied by repeating the flag (e.g. "
       "--focus src --focus tests). Do not pass comma-separated lists."},
      {{"--focus=  "}, "Invalid pattern: pattern must be a non-empty string"},
      {{"--thinking="}, "Invalid --thinking value:  (expected: more|fast|default)"},
      {{"--llm-family=claude"},
       "Invalid --llm-family value: claude (pass only a family name: "
       "openai|anthropic|xai|gemini|qwen|openrouter)"},
      {{"--commit=maybe"}, "Invalid boolean value for --commit: maybe"},
      {{"--commit="}, "Invalid boolean value for --commit: "},
  };
  for (const auto& [tokens, message] : cases) {
    try {
      directive_args(tokens);
      ADD_FAILURE() << tokens[0];
    } catch (const std::invalid_argument& e) {
      // `message` is a `std::string`, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
namespace vilmep {
namespace {

// The removal follows the same rules as in `issue_builder`: any letter case, prefix matches, and
// an unclosed bracket left as text. "#yolos counts as #yolo" loses both matches and becomes "s
// counts as", with the end trimmed, while the double space inside "Fix  it" stays.
TEST(StripAllDirectives, RemovesEveryDirectiveInAnyCaseAndTrimsTheEnds) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  Plain goal text \n", "Plain goal text"},
      {"#full-auto Fix #YOLO it #no-commit", "Fix  it"},
      {"Tests #focus(src/*.py) #ignore(build/) #thinking(more) #llm-family(openai)", "Tests"},
      {"#Clarify #no-clarify #commit #build #no-build #test #no-test done", "done"},
      {"an unclosed #focus(src stays", "an unclosed #focus(src stays"},
      {"#yolos counts as #yolo", "s counts as"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_all_directives(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vilmep
