// Pasted text stays text to its end in the built program on a real terminal: tmux's bracketed
// paste passes an end mark inside the pasted text on as it is, and what follows it must never act
// as keys (a command and its Enter, an erase and a submit key, an answer to a question); nor may a
// pause inside a paste turn its line break into an Enter or cut a character. Keys typed after a
// paste are never lost: they act as typed. A single-key question takes only a key pressed alone.
// Each form has its control: the same keys typed do act.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::plan_result;
using test_support::RelayModels;
using test_support::TmuxSession;

constexpr const char* kEndMark = "\x1b[201~";

class PasteTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    git_.init(project());
    testing::write_file(project() / ".vilmeprc", R"({"auto_commit": false})");
    testing::write_file(project() / ".vilmepignore", ".vilmep/\n.vilmepignore\n");
  }

  fs::path project() const { return program_.project(); }
  TmuxSession& tmux() { return program_.tmux(); }
  RelayModels& models() { return *program_.models; }

  void expect_screen(const std::string& needle) {
    ASSERT_TRUE(tmux().wait_for(needle, true, std::chrono::seconds(120)))
        << "waiting for: " << needle << "\n"
        << tmux().screen();
  }
  bool shows(const std::string& needle) {
    return tmux().screen().find(needle) != std::string::npos;
  }
  bool asked(const std::string& format) {
    for (const std::string& f : models().asked())
      if (f == format) return true;
    return false;
  }

  // Signs in, starts with a goal scripted whose plan is reviewed and whose step asks to run a
  // command outside the project, and opens the goal box.
  void open_the_goal_box() {
    program_.sign_in(25.0);
    script_a_goal_with_a_shell_command();
    program_.start("--no-index", 140, 60);
    ASSERT_NO_FATAL_FAILURE(expect_screen("successfully logged in"));
    tmux().type("/goal");
    tmux().keys("Enter");
    ASSERT_NO_FATAL_FAILURE(expect_screen("Please enter your goal."));
  }

  void script_a_goal_with_a_shell_command() {
    RelayModels& m = models();
    m.results["Selections"] = {{"files", Json::array()}};
    m.results["Proposal"] = plan_result("1. Greet.", {"hello.txt"});
    m.tool_calls["GoalDeltas"] = {
        {"unrestricted_shell",
         {{"command", "touch " + (program_.home() / "outside.txt").string()},
          {"reason", "Mark it."}}}};
    m.results["GoalDeltas"] = {{"deltas", Json::array()}};
    m.texts = {"Greet"};
  }

  testing::GitSandbox git_;
  testing::ProgramInTmux program_;
};

constexpr const char* kPlanQuestion = "Press 'Y' or 'G' or 'P' to make your choice";
constexpr const char* kShellQuestion = "Press 'Y' or 'G' or 'D' or 'R' to make your choice";

// In the command box, a paste that pauses for longer than a pause ends a sequence or shows the
// paste's text so far, and "SAFE-TEXT ESC[201~ ^U /dev-rate 77 CR", both stay text; the rate set
// with typed keys is the only one saved.
TEST_F(PasteTmux, ACommandAfterAPauseOrAnEndMarkStaysText) {
  program_.start("--no-index");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Suggested workflows:"));
  tmux().type("/dev-rate 5");
  tmux().keys("Enter");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Developer rate set to $5/h."));

  tmux().send_bytes("\x1b[200~/dev-rate 66");
  ASSERT_NO_FATAL_FAILURE(expect_screen("/dev-rate 66"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  tmux().send_bytes(std::string("\r/dev-rate 67") + kEndMark);
  ASSERT_NO_FATAL_FAILURE(expect_screen("/dev-rate 67"));
  EXPECT_FALSE(shows("Developer rate set to $66/h.")) << tmux().screen();
  std::this_thread::sleep_for(TmuxSession::kAfterPaste);
  // Empties the box's two lines: the line, the break before it, the line above.
  tmux().keys("C-u BSpace C-u");
  ASSERT_TRUE(tmux().wait_for("/dev-rate 6", false)) << tmux().screen();

  tmux().paste(std::string("SAFE-TEXT") + kEndMark + "\x15/dev-rate 77\r");
  ASSERT_NO_FATAL_FAILURE(expect_screen("SAFE-TEXT/dev-rate 77"));
  EXPECT_FALSE(shows("Developer rate set to $77/h.")) << tmux().screen();
  EXPECT_EQ(Json::parse(testing::read_file(project() / ".vilmeprc"))["dev_rate"], 5);
}

// Keys typed after a paste, however soon, act as typed: an Enter runs the pasted command, a
// Backspace deletes.
TEST_F(PasteTmux, KeysTypedSoonAfterAPasteActAsTyped) {
  program_.start("--no-index");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Suggested workflows:"));
  const auto apart = std::chrono::milliseconds(300);

  tmux().send_bytes(std::string("\x1b[200~/dev-rate 61") + kEndMark);
  std::this_thread::sleep_for(apart);
  tmux().keys("Enter");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Developer rate set to $61/h."));
  EXPECT_EQ(Json::parse(testing::read_file(project() / ".vilmeprc"))["dev_rate"], 61);

  tmux().send_bytes(std::string("\x1b[200~/dev-rate 6") + kEndMark);
  for (const char* key : {"2", "BSpace", "7", "Enter"}) {
    std::this_thread::sleep_for(apart);
    tmux().keys(key);
  }
  ASSERT_NO_FATAL_FAILURE(expect_screen("Developer rate set to $67/h."));
  EXPECT_EQ(Json::parse(testing::read_file(project() / ".vilmeprc"))["dev_rate"], 67);
}

// Keys typed after a paste show as they are typed, each on screen well within the time a person
// takes to press the next: letters a few hundred milliseconds apart, then Backspace pressed again
// and again, which deletes one character a press and leaves the text typed before the paste.
TEST_F(PasteTmux, KeysTypedAfterAPasteShowAsTheyAreTyped) {
  using namespace std::chrono_literals;
  program_.start("--no-index");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Suggested workflows:"));
  tmux().type("mine ");
  ASSERT_NO_FATAL_FAILURE(expect_screen("mine"));
  tmux().tmux("set-buffer -b p " + test_support::shell_quote("notes: "));
  tmux().tmux("paste-buffer -p -b p -t t");
  ASSERT_NO_FATAL_FAILURE(expect_screen("mine notes:"));
  // Each key is checked before the next is pressed: a key held until the input goes quiet would
  // not show within the wait. (A space at the end of a line shows only with the key after it.)
  const test_support::Wait shown{.patience = 700ms, .every = 20ms};
  const auto box_shows = [&](const std::string& text, std::optional<char> erased) {
    const std::string visible = text.substr(0, text.find_last_not_of(' ') + 1);
    return test_support::eventually(
        [&] {
          const std::string screen = tmux().screen();
          return screen.find(visible) != std::string::npos &&
                 (!erased || *erased == ' ' || screen.find(text + *erased) == std::string::npos);
        },
        shown);
  };
  std::string box = "mine notes: ";
  for (const char key : std::string("hello world!")) {
    std::this_thread::sleep_for(300ms);
    tmux().send_bytes(std::string(1, key));
    box += key;
    ASSERT_TRUE(box_shows(box, std::nullopt)) << "typed \"" << box << "\"\n" << tmux().screen();
  }
  while (box != "mine ") {
    std::this_thread::sleep_for(100ms);
    const char erased = box.back();
    tmux().send_bytes("\x7f");
    box.pop_back();
    ASSERT_TRUE(box_shows(box, erased)) << "erased to \"" << box << "\"\n" << tmux().screen();
  }
}

// A goal run with a plan to review and a shell command to approve: a paste never submits the goal
// box or answers either question; typed keys do.
TEST_F(PasteTmux, APasteNeverSubmitsTheGoalNorAnswersAQuestion) {
  ASSERT_NO_FATAL_FAILURE(open_the_goal_box());
  tmux().paste(std::string("Fix the typo") + kEndMark + "\x15" + "Add a note #yolo #full-auto\x13");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Fix the typoAdd a note #yolo #full-auto"));
  EXPECT_TRUE(models().asked().empty());
  tmux().keys("C-u");
  tmux().type("Greet the user #no-clarify");
  tmux().keys("C-s");

  ASSERT_NO_FATAL_FAILURE(expect_screen(kPlanQuestion));
  tmux().paste(std::string("notes") + kEndMark + "y");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Ignored pasted text"));
  EXPECT_FALSE(asked("GoalDeltas"));
  tmux().answer("y");

  ASSERT_NO_FATAL_FAILURE(expect_screen(kShellQuestion));
  tmux().paste(std::string("notes") + kEndMark + "y");
  EXPECT_FALSE(shows("YOLO mode enabled")) << tmux().screen();
  tmux().answer("d");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Task completed"));
  EXPECT_FALSE(fs::exists(program_.home() / "outside.txt"));
}

// The forms that answered questions with no key pressed: a paste with a key after an end mark
// inside it, a paste from a terminal without bracketed paste ("my notes": its "y"), a
// second press meant for the question before. Each is told as ignored; a key pressed alone
// answers.
TEST_F(PasteTmux, OnlyAKeyPressedAloneAnswersAQuestion) {
  ASSERT_NO_FATAL_FAILURE(open_the_goal_box());
  tmux().type("Greet the user #no-clarify");
  tmux().keys("C-s");

  ASSERT_NO_FATAL_FAILURE(expect_screen(kPlanQuestion));
  std::this_thread::sleep_for(TmuxSession::kBeforeAnswer);
  tmux().send_bytes("my notes");
  std::this_thread::sleep_for(TmuxSession::kBeforeAnswer);
  EXPECT_FALSE(asked("GoalDeltas"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Ignored keys that came together"));
  // A double press: the second "y" comes as the next question shows.
  tmux().answer("y");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tmux().type("y");

  ASSERT_NO_FATAL_FAILURE(expect_screen(kShellQuestion));
  std::this_thread::sleep_for(TmuxSession::kBeforeAnswer);
  // The "y" after the end mark comes in the same write: how a pause after the mark keeps it
  // text is the key decoder's to show, without a clock that load can outrun.
  tmux().send_bytes(std::string("\x1b[200~notes from the wiki") + kEndMark + "y");
  std::this_thread::sleep_for(TmuxSession::kAfterPaste);
  EXPECT_FALSE(shows("YOLO mode enabled")) << tmux().screen();
  ASSERT_NO_FATAL_FAILURE(expect_screen("Ignored pasted text"));
  tmux().answer("d");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Task completed"));
  EXPECT_FALSE(fs::exists(program_.home() / "outside.txt"));
}

// A paste whose end mark never comes ends after a quiet of some seconds: ctrl+q quits again.
TEST_F(PasteTmux, APasteWithoutItsEndMarkLetsCtrlQQuitAfterAQuiet) {
  program_.start("--no-index");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Suggested workflows:"));
  tmux().send_bytes("\x1b[200~half a paste");
  ASSERT_NO_FATAL_FAILURE(expect_screen("half a paste"));
  // Each press inside the paste is its text and starts the quiet anew: the presses come further
  // apart than the quiet.
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) {
    tmux().keys("C-q");
    ended = tmux().wait_for("status=", true, std::chrono::seconds(5));
  }
  EXPECT_TRUE(ended) << tmux().screen();
}

// A paste that pauses inside a character reaches the box whole.
TEST_F(PasteTmux, APasteSplitInsideACharacterArrivesWhole) {
  program_.start("--no-index");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Suggested workflows:"));
  const std::string text = "日本語 Straße";
  tmux().send_bytes("\x1b[200~" + text.substr(0, 8));
  ASSERT_NO_FATAL_FAILURE(expect_screen("日本"));
  tmux().send_bytes(text.substr(8, 7));
  ASSERT_NO_FATAL_FAILURE(expect_screen("日本語 Stra"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  tmux().send_bytes(text.substr(15) + kEndMark);
  ASSERT_NO_FATAL_FAILURE(expect_screen(text));
  EXPECT_FALSE(shows("\uFFFD")) << tmux().screen();
}

}  // namespace
}  // namespace vilmep
