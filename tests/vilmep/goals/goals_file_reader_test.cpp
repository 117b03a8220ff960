// Goals files: the line grammar, reading a file into a goal set, and checking goal sets.
#include "vilmep/goals/goals_file_reader.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

using json::Json;

// A marker fills its whole line: at most one `#`, then the word in any letter case with at least
// one `=` on each side. The two runs of `=` need not be equally long, and whitespace may stand
// around each part.
TEST(GoalsFileGrammar, MarkerLines) {
  struct Case {
    const char* line;
    std::optional<GoalMarkerKind> kind;
  };
  // One literal is split after its hex escape because the next letter, C, is a hex digit too and
  // would be read as part of the escape.
  const Case cases[] = {
      {"# ===GOAL===", GoalMarkerKind::kGoal},
      {"# ===EPIC===", GoalMarkerKind::kEpic},
      {"=gOaL=", GoalMarkerKind::kGoal},
      {"  #====  Epic  =   ", GoalMarkerKind::kEpic},
      {"\t#=== GOAL ===\xc2\xa0", GoalMarkerKind::kGoal},  // Unicode whitespace around
      {"    #===GOAL===", GoalMarkerKind::kGoal},
      {"## ===GOAL===", std::nullopt},
      {"# ===GOALS===", std::nullopt},
      {"# GOAL", std::nullopt},
      {"# ===GOAL", std::nullopt},
      {"GOAL===", std::nullopt},
      {"# === GOAL === text", std::nullopt},
      {"# ===G0AL===", std::nullopt},
      {"# ===EP\xc4\xb1"
       "C===",
       std::nullopt},  // a dotless i is not an ASCII letter
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_goal_marker(c.line), c.kind) << "'" << c.line << "'";
  }
}

// Two functions read the same line for different ends. The reader's value loses its leading blanks
// but keeps trailing ones, so `[ x ]` gives "x ", and it accepts any word so that a bad one can be
// reported. The mark is a single character and exists just for brackets holding spaces or one x.
TEST(GoalsFileGrammar, StatusLines) {
  struct Case {
    const char* line;
    // Unset means the line is no status line at all; an empty string means a status line with
    // nothing but blanks, or nothing, in its brackets. So `[]` has a value but no mark.
    std::optional<std::string> value;  // as the reader captures it
    std::optional<char> mark;          // as completion marks see it
  };
  const Case cases[] = {
      {"- [ ] **Complete**", "", ' '},
      {"- [x] **complete**", "x", 'x'},
      {"- [X] **COMPLETE**", "X", 'X'},
      {" - [X] **Complete**", "X", 'X'},
      {"  -  [ x ]  **Complete**  ", "x ", 'x'},
      {"- [  ] **Complete**", "", ' '},
      {"- [] **Complete**", "", std::nullopt},
      {"- [\t] **Complete**", "", std::nullopt},
      {"- [ yes ] **Complete**", "yes ", std::nullopt},
      {"- [xx] **Complete**", "xx", std::nullopt},
      {"- [ ] **Complete** now", std::nullopt, std::nullopt},
      {"- [ ]**Complete**", std::nullopt, std::nullopt},
      {"- [ ] Complete", std::nullopt, std::nullopt},
      {"* [ ] **Complete**", std::nullopt, std::nullopt},
      {"- [ **Complete**", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_completion_metadata(c.line), c.value) << "'" << c.line << "'";
    EXPECT_EQ(match_completion_marker(c.line), c.mark) << "'" << c.line << "'";
  }
}

// The ordinal counts goal sections from 0 and includes the empty ones, so it gives the place in
// the file and not in the list: with an empty second section, the third one keeps ordinal 2.
Json goal(const char* text, bool complete, int ordinal) {
  return Json{{"text", text}, {"complete", complete}, {"_source_ordinal", ordinal}};
}

TEST(GoalsFileReader, ParsesSectionsOrdinalsAndTheEpic) {
  struct Case {
    const char* name;
    std::string text;
    Json expected;
  };
  // Text before the first marker is ignored. Blank lines around a section are dropped, but the
  // indentation of its first line stays. A status line counts when it is the first line that is
  // not blank; further down, as below "C line", it is part of the goal text. With two epics the
  // later one wins, and an epic of blank lines leaves no `epic` member.
  const Case cases[] = {
      {"empty", "", Json{{"goals", Json::array()}}},
      {"no markers", "just some notes\n- [x] **Complete**\n", Json{{"goals", Json::array()}}},
      {"epic only", "# ===EPIC===\n\n  The epic\n\n  body\n\n",
       Json{{"goals", Json::array()}, {"epic", "  The epic\n\n  body"}}},
      {"written form",
       "# ===EPIC===\n\nEpic\n\n# ===GOAL===\n- [ ] **Complete**\n\nA\n\n#commit\n\n"
       "# ===GOAL===\n- [ ] **Complete**\n\nB\n",
       Json{{"goals", {goal("A\n\n#commit", false, 0), goal("B", false, 1)}}, {"epic", "Epic"}}},
      {"complete, empty and open sections",
       "intro\n# ===GOAL===\n\n- [X] **COMPLETE**\nA\n=goal=\n- [ ] **Complete**\n\n"
       "=== Goal ===\n  C line\n- [x] **Complete**\n",
       Json{{"goals", {goal("A", true, 0), goal("  C line\n- [x] **Complete**", false, 2)}}}},
      {"last of two epics, which a goal ends",
       "# ===EPIC===\nold\n# ===GOAL===\nA\n# ===EPIC===\nnew\n# ===GOAL===\nB\n",
       Json{{"goals", {goal("A", false, 0), goal("B", false, 1)}}, {"epic", "new"}}},
      {"epic marker with blank lines only", "# ===EPIC===\n \n\n# ===GOAL===\nA",
       Json{{"goals", {goal("A", false, 0)}}}},
      {"empty brackets leave the goal open and drop the line",
       "# ===GOAL===\n- [] **Complete**\nA\n", Json{{"goals", {goal("A", false, 0)}}}},
      {"a marker line inside a goal text splits it", "# ===GOAL===\nA\n# ===GOAL===\nB\n",
       Json{{"goals", {goal("A", false, 0), goal("B", false, 1)}}}},
      {"every line break of str.splitlines",
       "# ===GOAL===\vA\f# ===GOAL===\x1c"
       "B\x1d# ===GOAL===\x1e"
       "C\xc2\x85# ===GOAL===\xe2\x80\xa8"
       "D\xe2\x80\xa9# ===GOAL===\rE\r\n",
       Json{{"goals",
             {goal("A", false, 0), goal("B", false, 1), goal("C", false, 2), goal("D", false, 3),
              goal("E", false, 4)}}}},
      {"a byte-order mark never hides the first marker",
       "\xEF\xBB\xBF# ===EPIC===\nEpic\n# ===GOAL===\nA\n",
       Json{{"goals", {goal("A", false, 0)}}, {"epic", "Epic"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_goals_text(c.text), c.expected) << c.name;
  }
}

// The goal text spans two lines, so the inner break is compared as well: it has to come out as a
// bare newline from either file.
TEST(GoalsFileReader, CrlfReadsLikeLf) {
  const std::string lf = "# ===EPIC===\n\nE\n\n# ===GOAL===\n- [x] **Complete**\n\nA\n  two\n";
  std::string crlf;
  for (const char c : lf)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_goals_text(crlf), parse_goals_text(lf));
}

// The check comes before empty sections are dropped, since the last case has no goal text and
// still fails.
TEST(GoalsFileReader, InvalidStatusValuesFailTheRead) {
  struct Case {
    const char* text;
    const char* message;
    std::size_t line;  // of the status line, counted from 1
  };
  const Case cases[] = {
      {"# ===GOAL===\n- [done] **Complete**\nA\n",
       "goal 1 has invalid completion value 'done'; expected blank or 'x'", 2},
      {"# ===GOAL===\nA\n# ===GOAL===\n\n# ===GOAL===\n  - [ yes ] **complete**\n",
       "goal 2 has invalid completion value 'yes '; expected blank or 'x'", 6},
      {"# ===GOAL===\n- [it's] **Complete**\n",
       "goal 1 has invalid completion value \"it's\"; "
       "expected blank or 'x'",
       2},
  };
  for (const Case& c : cases) {
    try {
      parse_goals_text(c.text);
      // Reached when the parser accepts the text, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const GoalValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(e.line(), c.line) << c.text;
    }
  }
}

TEST(GoalsFileReader, ReadsFilesStrictly) {
  TempDir dir;
  // A leading byte-order mark is accepted and does not end up in the goal text.
  write_file(dir / "goals.md", "\xEF\xBB\xBF# ===GOAL===\n- [ ] **Complete**\n\nA caf\xc3\xa9\n");
  EXPECT_EQ(goals_file_reader(dir / "goals.md"),
            (Json{{"goals", {goal("A caf\xc3\xa9", false, 0)}}}));

  write_file(dir / "bad.md", "# ===GOAL===\nA \xff\n");
  try {
    goals_file_reader(dir / "bad.md");
    ADD_FAILURE() << "invalid UTF-8 was read";
  } catch (const std::invalid_argument& e) {
    // Bad encoding is kept apart from bad content: the error is an `invalid_argument` but not a
    // `GoalValidationError`.
    EXPECT_EQ(dynamic_cast<const GoalValidationError*>(&e), nullptr);
    // The offset counts bytes from 0: the marker line and its newline take 0 to 12, "A" is 13, the
    // space is 14, and the bad byte is 15.
    EXPECT_EQ(std::string(e.what()), (dir / "bad.md").string() +
                                         " is not valid UTF-8 (byte "
                                         "offset 15)");
  }
  // A missing file and a directory both fail as system errors and are not taken for an empty goal
  // set.
  EXPECT_THROW(goals_file_reader(dir / "missing.md"), std::system_error);
  EXPECT_THROW(goals_file_reader(dir.path()), std::system_error);
}

// The rows follow the order of the checks, from the set itself to its list and then to each goal's
// text and flag. Goals are numbered from 1. A flag has to be a real boolean, so 1 and null are
// refused, and null is shown as None.
TEST(GoalSetValidation, ChecksInOrderAndAddsCompleteFlags) {
  struct Case {
    Json goal_set;
    const char* message;
  };
  const Case cases[] = {
      {Json::array(), "the loaded result must be a dictionary"},
      {Json{{"epic", "e"}}, "the loaded result is missing a 'goals' collection"},
      {Json{{"goals", Json::object()}}, "the 'goals' value must be a list"},
      {Json{{"goals", {"text"}}}, "goal 1 must be a dictionary"},
      {Json{{"goals", {Json{{"complete", true}}}}}, "goal 1 is missing a 'text' field"},
      {Json{{"goals", {Json{{"text", 5}}}}}, "goal 1 'text' must be a string"},
      {Json{{"goals", {Json{{"text", "   "}}}}}, "goal 1 'text' must not be blank"},
      {Json{{"goals", {Json{{"text", "a"}, {"complete", "yes"}}}}},
       "goal 1 has invalid 'complete' value 'yes'; expected a boolean"},
      {Json{{"goals", {Json{{"text", "a"}}, Json{{"text", "b"}, {"complete", nullptr}}}}},
       "goal 2 has invalid 'complete' value None; expected a boolean"},
      {Json{{"goals", {Json{{"text", "a"}, {"complete", 1}}}}},
       "goal 1 has invalid 'complete' value 1; expected a boolean"},
  };
  for (const Case& c : cases) {
    // Validation writes into the set it is given, so each case works on a copy and the original
    // stays available for the failure message.
    Json goal_set = c.goal_set;
    try {
      validate_goal_set(goal_set);
      ADD_FAILURE() << "no error for " << c.goal_set.dump();
    } catch (const GoalValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  Json fine = {{"goals", {Json{{"text", "a"}}}}, {"epic", 3}};
  // The same object comes back, not a copy. The missing flag was filled in as false in place, and
  // an `epic` of the wrong type is let through unchanged.
  EXPECT_EQ(&validate_goal_set(fine), &fine);
  EXPECT_EQ(fine, (Json{{"goals", {Json{{"text", "a"}, {"complete", false}}}}, {"epic", 3}}));

  Json bad_text = {{"goals", {Json{{"text", 5}}}}};
  EXPECT_THROW(validate_goal_set(bad_text), GoalValidationError);
  // A refused set is left as it was: no `complete` flag was added before the error.
  EXPECT_EQ(bad_text, (Json{{"goals", {Json{{"text", 5}}}}}));
}

}  // namespace
}  // namespace vilmep::testing
