// The goals file of an accepted epic: its text, its slug-based name and the save.
#include "vilmep/goals/epic_goals_file.hpp"

#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/own_files.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/swap_racer.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;

// The first text has outer blank space and an indented inner line, and the second goal has nothing
// but a text, so this one input covers trimming, kept inner indentation and optional keys.
Json two_goals() {
  return Json{
      {"slug", "user-auth"},
      {"goals",
       {Json{{"short_desc", "a"}, {"text", "\n  Goal A\n\n  second line  \n"}, {"dev_time", 2}},
        Json{{"text", "Goal B"}}}}};
}

TEST(EpicGoalsText, WritesTheGoalsFileLayout) {
  struct Case {
    const char* name;
    Json goal_set;
    EpicGoalsOptions options;
    std::string expected;
  };
  // Sections end in one line break and are joined by another. A goal that is the number 5 or an
  // empty map is not dropped: it keeps its heading with an empty text, which is why the last case
  // shows four line breaks between its two goal headings.
  const std::vector<Case> cases = {
      {"two goals with markers",
       two_goals(),
       {.include_completion_marker = true},
       "# ===EPIC===\n\nThe epic\n\n  body\n\n# ===GOAL===\n- [ ] **Complete**\n\nGoal A\n\n  "
       "second line\n\n# ===GOAL===\n- [ ] **Complete**\n\nGoal B\n"},
      {"without markers",
       two_goals(),
       {},
       "# ===EPIC===\n\nThe epic\n\n  body\n\n# ===GOAL===\n\nGoal A\n\n  second line\n\n"
       "# ===GOAL===\n\nGoal B\n"},
      {"directives",
       two_goals(),
       {.epic_directives = {"#full-auto"}, .goal_directives = {"#commit", "#test"}},
       "# ===EPIC===\n\nThe epic\n\n  body\n\n#full-auto\n\n# ===GOAL===\n\nGoal A\n\n  second "
       "line\n\n#commit\n#test\n\n# ===GOAL===\n\nGoal B\n\n#commit\n#test\n"},
      {"no goals",
       Json{{"slug", "x"}},
       {.include_completion_marker = true},
       "# ===EPIC===\n\nThe epic\n\n  body\n"},
      {"goals that are not maps or lack a text",
       Json{{"goals", {5, Json::object()}}},
       {},
       "# ===EPIC===\n\nThe epic\n\n  body\n\n# ===GOAL===\n\n\n\n# ===GOAL===\n\n\n"},
  };
  for (const Case& c : cases) {
    // The epic text is padded here on purpose: its outer blank space goes, while the blank line
    // and the two spaces before "body" stay.
    EXPECT_EQ(format_epic_goals(c.goal_set, "\n\n The epic\n\n  body \n", c.options), c.expected)
        << c.name;
  }
}

TEST(EpicGoalsText, ReadsBackAsWritten) {
  const std::string text = format_epic_goals(
      two_goals(), "Epic", {.goal_directives = {"#commit"}, .include_completion_marker = true});
  // The round trip is not symmetric. Directives come back as the tail of each goal's text, the
  // open marker becomes a false "complete", the ordinal counts goals from 0, and the slug is gone
  // because the text does not hold it.
  EXPECT_EQ(
      parse_goals_text(text),
      (Json{{"goals",
             {Json{{"text", "Goal A\n\n  second line\n\n#commit"},
                   {"complete", false},
                   {"_source_ordinal", 0}},
              Json{{"text", "Goal B\n\n#commit"}, {"complete", false}, {"_source_ordinal", 1}}}},
            {"epic", "Epic"}}));
}

TEST(EpicGoalsSlug, CleansTheSlug) {
  struct Case {
    Json slug;
    std::string cleaned;
  };
  // Only the last usable path part counts, so "Auth/Login page!" gives "Login-page" and "a/./."
  // gives "a". A run of other characters becomes one dash, and dashes at the ends are dropped. The
  // cut to 100 comes before the final trim: 99 letters plus "-.b" are cut to 99 letters and a
  // dash, and then lose the dash. The literal with byte escapes is split because the "c" after it
  // would be read as another hex digit.
  const std::vector<Case> cases = {
      {"user-auth", "user-auth"},
      {"My Epic: Auth/Login page!", "Login-page"},
      {"api_v1.2", "api_v1.2"},
      {"\xc3\x9cn\xc3\xaf"
       "code plan",
       "n-code-plan"},
      {"--x--", "x"},
      {"report.md", "report.md"},
      {"a/b/", "b"},
      {"a/./.", "a"},
      {"", "epic-goals"},
      {nullptr, "epic-goals"},
      {"..", "epic-goals"},
      {"/", "epic-goals"},
      {"   ", "epic-goals"},
      {42, "42"},
      {std::string(150, 'a'), std::string(100, 'a')},
      {std::string(99, 'a') + "-.b", std::string(99, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_epic_slug(c.slug), c.cleaned) << c.slug.dump();
  }
}

// Saves go through the session instead of a folder argument, so the fixture ties a temporary
// folder and a recording terminal to a session, and the tests compare both the files and the
// printed lines.
class EpicGoalsSave : public ::testing::Test {
 protected:
  fs::path save(const Json& goal_set) {
    // The completion marker is not among these arguments, yet the saved goals are expected to
    // carry it: writing it is the save's own rule.
    return write_epic_goals(goal_set, " Epic ", {}, {"#commit"});
  }
  fs::path goals_dir() const { return dir_ / ".vilmep"; }

  TempDir dir_;
  FakeTerminalApp app_;
  // Has to stay the last member: it is built from the folder and the app, and as members are
  // destroyed in reverse order it also goes away before them.
  SessionFixture session_{dir_.path(), &app_};
};

TEST_F(EpicGoalsSave, TakesTheFirstFreeNameAndNeverReplacesAFile) {
  EXPECT_EQ(save(Json{{"slug", "Login page"}}), goals_dir() / "Login-page.md");
  EXPECT_EQ(save(Json{{"slug", "Login page"}}), goals_dir() / "Login-page_1.md");
  write_file(goals_dir() / "Login-page_3.md", "mine");
  // The link's target does not exist, so a check that follows links would call this name free. The
  // save must treat it as taken, and with _3 in use too the next free name is _4.
  fs::create_symlink(dir_ / "elsewhere.md", goals_dir() / "Login-page_2.md");
  EXPECT_EQ(save(Json{{"slug", "Login page"}}), goals_dir() / "Login-page_4.md");
  EXPECT_EQ(read_file(goals_dir() / "Login-page_3.md"), "mine");
  // A write through the link would have created its target.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.md"));

  // The search starts from the lowest number at each save, so a freed _1 is used again although _4
  // exists.
  fs::remove(goals_dir() / "Login-page_1.md");
  EXPECT_EQ(save(Json{{"slug", "Login page"}}), goals_dir() / "Login-page_1.md");
  EXPECT_EQ(save(Json::object()), goals_dir() / "epic-goals.md");

  // The first save is still intact after the later ones. Without goals the file holds the epic
  // section alone.
  EXPECT_EQ(read_file(goals_dir() / "Login-page.md"), "# ===EPIC===\n\nEpic\n");
  // One line is printed for each save, in call order, so the _1 path appears twice.
  EXPECT_THAT(
      app_.printed,
      ElementsAre(
          Printed{"\nSaved epic goals to " + (goals_dir() / "Login-page.md").string(), "blue", {}},
          Printed{
              "\nSaved epic goals to " + (goals_dir() / "Login-page_1.md").string(), "blue", {}},
          Printed{
              "\nSaved epic goals to " + (goals_dir() / "Login-page_4.md").string(), "blue", {}},
          Printed{
              "\nSaved epic goals to " + (goals_dir() / "Login-page_1.md").string(), "blue", {}},
          Printed{
              "\nSaved epic goals to " + (goals_dir() / "epic-goals.md").string(), "blue", {}}));
}

TEST_F(EpicGoalsSave, WritesTheGoalsWithOpenStatusLines) {
  const fs::path path = save(two_goals());
  EXPECT_EQ(path, goals_dir() / "user-auth.md");
  EXPECT_EQ(read_file(path),
            "# ===EPIC===\n\nEpic\n\n# ===GOAL===\n- [ ] **Complete**\n\nGoal A\n\n  second "
            "line\n\n#commit\n\n# ===GOAL===\n- [ ] **Complete**\n\nGoal B\n\n#commit\n");
}

// Another process exchanges `.vilmep` with a link to an outside folder, over and over: each goals
// file lands in the project's own folder or is refused, and nothing appears outside. The control:
// a file made by its path meanwhile lands outside.
TEST_F(EpicGoalsSave, AFolderSwappedForALinkNeverLeadsTheGoalsOutside) {
  TempDir outside;
  fs::create_directories(goals_dir());
  const fs::path control = goals_dir() / "control.md";
  SwapRacer racer(goals_dir(), outside.path());
  // Waits until a plain open by path has really gone through the link. Without this proof that the
  // swaps are taking effect, the loop below could pass without having met one. The descriptor is
  // closed at once, since only the created file matters.
  EXPECT_TRUE(test_support::eventually([&] {
    files::UniqueFd(::open(control.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return fs::exists(outside / "control.md");
  }));
  int saved = 0;
  for (int round = 0; round < 200; ++round) {
    // A refused save is an allowed outcome, so exceptions are swallowed and only successes are
    // counted.
    try {
      save(two_goals());
      ++saved;
    } catch (const std::exception&) {
    }
  }
  // The swapping has to end before the cleanup and the counts, because they reach the folder by
  // its path.
  racer.stop();
  // The control may have been created on both sides before the wait ended. Both copies go, so that
  // only goals files are counted; removing a missing one is harmless.
  fs::remove(outside / "control.md");
  fs::remove(control);
  // With no successful save the two checks below would hold trivially.
  EXPECT_GT(saved, 0);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The slug is the same in each round, so each success adds a new numbered file. Equality also
  // shows that refused saves left no partial file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(goals_dir()), {}), saved);
}

TEST_F(EpicGoalsSave, FailuresReachTheCaller) {
  // A plain file takes the folder's name, so no goals file can be created below it.
  write_file(goals_dir(), "a file where the folder should be");
  EXPECT_THROW(save(two_goals()), OwnFileError);
  // The message is tied to success: a failed save must not announce a path.
  EXPECT_TRUE(app_.printed.empty());
}

}  // namespace
}  // namespace vilmep::testing
