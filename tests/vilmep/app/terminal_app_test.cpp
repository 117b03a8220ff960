// The terminal application on the in-memory screen: sizing, output, input control, choices,
// the input box's key routing and the shutdown. The program on a real terminal is in
// terminal_app_tmux_test.cpp.
#include "vilmep/app/terminal_app.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/tui/backend.hpp"
#include "base/tui/choice.hpp"
#include "base/tui/key_decoder.hpp"

#include "vilmep/goals/goal_text_check.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/hidden_characters.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tui::Columns;

// Each test gets its own folder, session, in-memory screen and application. Plain tests drive the
// application through press() and type() and read the result with shown() and box(). Tests that
// need a task to wait while keys arrive run one coroutine under aio::run and await the dispatches
// inside it.
class TerminalAppTest : public ::testing::Test {
 public:
  // The application receives references to the session's store and to the screen, so both have to
  // exist before it. HOME is pointed into the test's folder, which is why the tests can write and
  // read .vilmep.json under dir_ / "home" without touching the real one.
  TerminalAppTest() : screen_(tui::Size{Columns(80), 24}), app_(session_.store, screen_) {
    env_.set("HOME", (dir_ / "home").string());
    std::filesystem::create_directories(dir_ / "home");
  }

  // A name of one character, such as "x", is also passed as the character to insert; a longer one,
  // such as "enter" or "ctrl+s", carries none. The call runs the dispatch to its end, so what the
  // key did can be checked on the next line. Tests already inside a coroutine await dispatch
  // instead.
  void press(const std::string& name) {
    std::optional<std::string> ch;
    if (name.size() == 1) ch = name;
    aio::run(app_.ui().dispatch(tui::KeyEvent(name, ch)));
  }
  void type(const std::string& text) {
    for (char c : text)
      press(std::string(1, c));
  }
  // Draws first, so output printed since the last frame is included, then joins the screen's rows
  // with line breaks. A phrase that wraps over two rows has a break inside it and is not found by
  // HasSubstr, so the texts searched for must fit in one row, and only rows now in view are seen.
  std::string shown() {
    app_.ui().render_now();
    std::string all;
    for (const std::string& row : screen_.lines())
      all += row + "\n";
    return all;
  }
  // A reference into the store, so a test can both check the mode and set it by assignment.
  InputMode& mode() { return session_.store.workflow.input_mode; }
  std::string box() { return app_.editor().text(); }

  // The order of these members matters: session_ is built from dir_, and app_ refers to session_
  // and screen_. Members are destroyed in reverse, so the application goes first, while the store
  // and the screen it refers to still exist.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
  testing::SessionFixture session_{dir_.path()};
  tui::MemoryScreen screen_;
  TerminalApp app_;
};

// Constructing the application is enough to register it in the store; no mount is needed for the
// session to reach its terminal.
TEST_F(TerminalAppTest, TheApplicationIsTheSessionsTerminalAndOwnsTheInputBox) {
  EXPECT_EQ(session_.store.tui, &app_);
  EXPECT_EQ(app_.input, &app_.editor());
  EXPECT_EQ(app_.spinner_message, "Working");
  EXPECT_FALSE(app_.input_future.has_value());
}

// The band gets half of the rows, rounded down but at least 12, and the input box two less than
// the band. With 26 rows that is 13 and 11; with 25 it is 12 and 10; with 10 the half would be 5,
// so the minimum of 12 holds.
TEST_F(TerminalAppTest, InputMaximaFollowTheRows) {
  struct Case {
    // Rows given by the caller win over the screen's own: 40 on a screen of 24 gives a band of 20.
    // Without them the screen's count is used, so 50 gives 25, and a screen reporting 0 rows still
    // gets the minimum.
    std::optional<int> rows;
    int screen_rows;
    int band;
    int input;
  };
  for (Case c :
       {Case{40, 24, 20, 18}, Case{24, 24, 12, 10}, Case{25, 24, 12, 10}, Case{26, 24, 13, 11},
        Case{10, 24, 12, 10}, Case{std::nullopt, 50, 25, 23}, Case{std::nullopt, 0, 12, 10}}) {
    SCOPED_TRACE(c.rows.value_or(-1));
    screen_.set_size(tui::Size{Columns(80), c.screen_rows});
    // Changing the size of the in-memory screen does not by itself pass through the user
    // interface, so the new size is handed to it as well.
    app_.ui().resize(screen_.size());
    app_.update_input_max_heights(c.rows);
    EXPECT_EQ(app_.ui().band_max_height(), c.band);
    EXPECT_EQ(app_.ui().input().max_height(), c.input);
  }
}

TEST_F(TerminalAppTest, PrintWritesPlainStyledAndMarkdownEntriesWithoutControlSequences) {
  // Both the screen-clearing sequence and the title sequence go, the latter with its payload,
  // which leaves "plain " + "text" + " end". The word "title" must therefore not turn up anywhere
  // on the screen.
  app_.print("\nplain \x1b[2Jtext\x1b]0;title\x07 end");
  // The style name is matched without regard to case, and the heading mark is consumed by the
  // rendering. An unknown style name, as in the last print, does not lose the text.
  app_.print("# Heading", "MarkDown");
  app_.print("bold line", "bold");
  app_.print("odd style", "no-such-style");
  std::string s = shown();
  EXPECT_THAT(s, HasSubstr("plain text end"));
  EXPECT_THAT(s, Not(HasSubstr("# Heading")));
  EXPECT_THAT(s, HasSubstr("Heading"));
  EXPECT_THAT(s, HasSubstr("odd style"));
  EXPECT_THAT(s, Not(HasSubstr("title")));
}

// A model's answer, printed plain or as Markdown, is prose: each character that can reorder or
// hide text shows as its escape, and the others (joiners, selectors, soft hyphens) stay as written.
TEST_F(TerminalAppTest, PrintShowsWhatReordersOrHidesTextAsEscapes) {
  for (const testing::HiddenCharacter& c : testing::hidden_characters()) {
    SCOPED_TRACE(c.name);
    // Without clearing, a character left raw by an earlier round would still be on the screen and
    // break the check below that the raw form is absent.
    app_.clear_output();
    app_.print("plain x" + c.text + "y");
    app_.print("**bold** z" + c.text + "w", "MarkDown");
    const std::string s = shown();
    const std::string shown_as = c.escaped_in_prose ? c.escape : c.text;
    EXPECT_THAT(s, HasSubstr("plain x" + shown_as + "y"));
    EXPECT_THAT(s, HasSubstr("bold z" + shown_as + "w"));
    if (c.escaped_in_prose) {
      EXPECT_THAT(s, Not(HasSubstr(c.text)));
    }
  }
}

// A style may carry "link" and an address, but the link is kept only where the run's text is that
// same address. "click here" and "plain" name another target than they show, so their links are
// dropped while their text is still printed.
TEST_F(TerminalAppTest, HyperlinksOnlyForRunsThatShowTheirOwnAddress) {
  const std::string ours = "https://example.test/pay";
  app_.print_styled({{"open ", "default"}, {ours, "blue link " + ours}});
  app_.print_styled({{"click here", "blue link https://elsewhere.test/"}});
  app_.print("plain", "link https://elsewhere.test/");
  // Called only for its drawing: the cells read below come from the frame it renders.
  shown();
  std::vector<std::string> links;
  const tui::Frame& frame = screen_.frame();
  for (int row = 0; row < screen_.size().rows; ++row) {
    for (int col = 0; col < 80; ++col) {
      const tui::Cell& cell = frame.at(row, Columns(col));
      // Each cell of a linked run holds the link, so the 24 characters of the address give 24
      // cells. Comparing with the last link collected turns such a run into one entry.
      if (cell.style.link && (links.empty() || links.back() != *cell.style.link)) {
        links.push_back(*cell.style.link);
      }
    }
  }
  EXPECT_EQ(links, std::vector<std::string>{ours});
}

TEST_F(TerminalAppTest, TheSpinnerShowsTheMessageActionAndTipAndStopsForGood) {
  // The moving sign takes two columns whichever step it is at: step 0 is one glyph and a blank,
  // step 9 two glyphs. Two spaces follow, so the message does not shift from side to side as the
  // sign turns.
  EXPECT_EQ(spinner_text(0, "Working", std::nullopt, std::nullopt), "\u288E   Working...");
  EXPECT_EQ(spinner_text(9, "Saving", std::string("file.txt"), std::string("Use /chat")),
            "\u280E\u2801  Saving (file.txt)...\n\nTIP: Use /chat");
  aio::run([](TerminalApp* app) -> aio::Awaitable<void> {
    app->spinner_action = "reading";
    app->disable_input("Analysing");
    // A second call while the spinner runs changes its message and starts no other one; two
    // spinners would write over each other in the same box.
    app->disable_input("Thinking");
    EXPECT_TRUE(app->input->disabled());
    // The spinner is a task of its own, so it needs a turn of the loop before its first text is in
    // the box.
    co_await aio::yield_now();
    EXPECT_THAT(app->input->text(), HasSubstr("  Thinking (reading)..."));
    EXPECT_THAT(app->input->text(), HasSubstr("\n\nTIP: "));
    EXPECT_EQ(app->background_tasks().size(), 1u) << "one spinner";
    // The handle is taken before enable_input() stops the spinner, so that the test can still wait
    // for the task's end afterwards.
    aio::Task<> spinner = app->spinner_task();
    app->enable_input("type here");
    app->input->set_text("prefilled");
    std::vector<aio::AnyTask> stopped{spinner};
    // Only once the spinner has really ended does the next check mean something: a last turn of it
    // must not replace the text set after the input was enabled.
    co_await aio::wait_all(stopped);
    EXPECT_EQ(app->input->text(), "prefilled");
    EXPECT_EQ(app->input->placeholder(), "type here");
    EXPECT_FALSE(app->input->disabled());
    EXPECT_FALSE(app->spinner_action.has_value());
    EXPECT_FALSE(app->current_tip.has_value());
  }(&app_));
}

// An empty key list means Y or N. In the first case "x" is not on offer and leaves the question
// open, then "N" answers it; the answer comes back in lower case whichever case was offered or
// pressed.
TEST_F(TerminalAppTest, ChoicesTakeOnlyTheOfferedKeysInEitherCase) {
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> presses;
    std::string placeholder;
    std::string answer;
  };
  for (const Case& c : {Case{{}, {"x", "N"}, "Press 'Y' or 'N' to make your choice", "n"},
                        Case{{"Y", "G", "D", "R"},
                             {"G"},
                             "Press 'Y' or 'G' or 'D' or 'R' to make your choice",
                             "g"}}) {
    aio::run([](TerminalAppTest* t, Case c) -> aio::Awaitable<void> {
      aio::Task<std::string> choice = aio::spawn(t->app_.get_choice(c.keys));
      co_await aio::yield_now();
      // The time in picker_asked_at is set by drawing the question, so without this frame the
      // dereference below would have no value to read.
      t->app_.ui().render_now();
      EXPECT_EQ(t->mode(), InputMode::PICKER);
      EXPECT_EQ(t->app_.input->placeholder(), c.placeholder);
      for (const std::string& key : c.presses) {
        tui::KeyEvent event(key, key);
        // The event's time is set rather than waited for. Exactly kShownFor after the drawing is
        // already late enough.
        event.set_received(*t->app_.picker_asked_at + tui::Choice::kShownFor);
        co_await t->app_.ui().dispatch(event);
      }
      std::string answer = co_await choice;
      EXPECT_EQ(answer, c.answer);
      EXPECT_EQ(t->mode(), InputMode::COMMAND);
      EXPECT_EQ(t->box(), "");
    }(this, c));
  }
}

// A question is answered only by a key that came alone after it had been shown for a moment: never
// by a key typed before (still waiting to be read when it appeared) or too soon after, nor one of a
// burst, nor by pasted text; each kind is told as ignored once.
TEST_F(TerminalAppTest, ChoicesTakeOnlyAKeyThatCameAloneAfterTheQuestionAppeared) {
  aio::run([](TerminalAppTest* t) -> aio::Awaitable<void> {
    // Built before the question is asked, so the time it carries is earlier than the question's
    // frame even though it is dispatched after it.
    tui::KeyEvent typed_before("y", "y");
    aio::Task<std::string> choice = aio::spawn(t->app_.get_choice({"y", "n"}));
    co_await aio::yield_now();
    t->app_.ui().render_now();
    EXPECT_TRUE(t->app_.ui().question_open());
    const auto asked = *t->app_.picker_asked_at;
    co_await t->app_.ui().dispatch(typed_before);
    tui::KeyEvent too_soon("y", "y");
    too_soon.set_received(asked + tui::Choice::kShownFor / 2);
    co_await t->app_.ui().dispatch(too_soon);
    // Two pastes are sent, each with an offered letter, so that the count below shows the note
    // about pasted text being written once and not per paste.
    co_await t->app_.ui().dispatch(tui::PasteEvent("y"));
    co_await t->app_.ui().dispatch(tui::PasteEvent("n"));
    tui::KeyEvent in_a_burst("y", "y");
    // The time alone would let this key answer; the burst of 2 is the one reason left to refuse
    // it.
    in_a_burst.set_received(asked + tui::Choice::kShownFor);
    in_a_burst.set_burst(2);
    co_await t->app_.ui().dispatch(in_a_burst);
    co_await aio::yield_now();
    EXPECT_FALSE(choice.done());
    EXPECT_EQ(t->mode(), InputMode::PICKER);
    EXPECT_EQ(t->box(), "");
    const std::string screen = t->shown();
    for (const std::string told : {"Ignored a key pressed before the question had shown",
                                   "Ignored pasted text", "Ignored keys that came together"}) {
      // The first search has to find the note and the second, starting one character further on,
      // must find no other, which makes exactly one on the screen.
      const std::size_t at = screen.find(told);
      EXPECT_NE(at, std::string::npos) << told << "\n" << screen;
      EXPECT_EQ(screen.find(told, at + 1), std::string::npos) << told << "\n" << screen;
    }
    tui::KeyEvent typed_after("n", "n");
    typed_after.set_received(asked + tui::Choice::kShownFor);
    co_await t->app_.ui().dispatch(typed_after);
    EXPECT_EQ(co_await choice, "n");
    EXPECT_FALSE(t->app_.ui().question_open());
  }(this));
}

// A question's half second counts from the frame that draws it, not from when it was asked: a key
// before that frame, or less than half a second after it, is told as ignored and answers nothing,
// however long ago the question was asked.
TEST_F(TerminalAppTest, AQuestionCountsItsHalfSecondFromTheFrameThatDrewIt) {
  aio::run([](TerminalAppTest* t) -> aio::Awaitable<void> {
    aio::Task<std::string> choice = aio::spawn(t->app_.get_choice({"y", "n"}));
    co_await aio::yield_now();
    EXPECT_TRUE(t->app_.ui().question_open());
    EXPECT_FALSE(t->app_.picker_asked_at.has_value());
    // No frame has drawn the question yet, so there is no time to count from and the key is
    // refused.
    co_await t->app_.ui().dispatch(tui::KeyEvent("y", "y"));
    // The frame comes later than the question: a loop kept busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken just before the frame, so it can't be later than the time the frame records. A key
    // timed from it is at or before the same distance from the frame.
    const auto drawn_after = tui::KeyEvent::Clock::now();
    t->app_.ui().render_now();
    EXPECT_TRUE(t->app_.picker_asked_at.has_value());
    // A failed EXPECT lets the test run on, and the ASSERT macros can't be used here because they
    // contain a plain return, which a coroutine may not have. Leaving by hand avoids reading an
    // empty optional.
    if (!t->app_.picker_asked_at) co_return;
    EXPECT_GE(*t->app_.picker_asked_at, drawn_after);
    tui::KeyEvent soon("y", "y");
    // Say the question was asked at 0 ms and drawn at 50. This key then carries 549 ms: more than
    // 500 after the asking, but less than 500 after the drawing. It would answer if the count
    // began at the asking, so its refusal tells the two apart.
    soon.set_received(drawn_after + tui::Choice::kShownFor - std::chrono::milliseconds(1));
    co_await t->app_.ui().dispatch(soon);
    co_await aio::yield_now();
    EXPECT_FALSE(choice.done());
    EXPECT_THAT(t->shown(),
                HasSubstr("Ignored a key pressed before the question had shown for half a"));
    tui::KeyEvent after("n", "n");
    after.set_received(*t->app_.picker_asked_at + tui::Choice::kShownFor);
    co_await t->app_.ui().dispatch(after);
    EXPECT_EQ(co_await choice, "n");
  }(this));
}

// In the two waiting modes a submit ends the wait and returns to COMMAND, while CHAT stays in
// CHAT. Plain Enter breaks the line, except in CHAT on a slash command. In MULTI_LINE ctrl+s
// submits nothing here and leaves the text.
TEST_F(TerminalAppTest, SubmitKeysByMode) {
  struct Case {
    InputMode mode;
    std::string text;
    std::string key;
    // No value means that the key submitted nothing. That differs from an empty string, which is a
    // real submit of an empty box, as in the first case.
    std::optional<std::string> submitted;
    InputMode mode_after;
    std::string box_after;
  };
  const std::vector<Case> cases = {
      {InputMode::WAITING_FOR_TEXT, "", "ctrl+s", "", InputMode::COMMAND, ""},
      {InputMode::WAITING_FOR_GOAL, " my goal ", "ctrl+j", "my goal", InputMode::COMMAND, ""},
      {InputMode::WAITING_FOR_TEXT, "line", "enter", std::nullopt, InputMode::WAITING_FOR_TEXT,
       "line\n"},
      {InputMode::CHAT, "hello", "meta+enter", "hello", InputMode::CHAT, ""},
      {InputMode::CHAT, "hello", "enter", std::nullopt, InputMode::CHAT, "hello\n"},
      {InputMode::CHAT, "/END now", "enter", "/END now", InputMode::CHAT, ""},
      {InputMode::MULTI_LINE, "x", "ctrl+s", std::nullopt, InputMode::MULTI_LINE, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " on '" + c.text + "'");
    aio::run([](TerminalAppTest* t, Case c) -> aio::Awaitable<void> {
      t->mode() = c.mode;
      t->app_.enable_input();
      t->app_.input->set_text(c.text);
      // Enter inserts its line break at the cursor, so the cursor goes to the end of the text for
      // "line" to become "line\n".
      t->app_.editor().area().set_cursor({0, c.text.size()});
      aio::Task<std::string> wait = aio::spawn(t->app_.wait_for_input());
      // Lets the spawned wait start before the key arrives, so that there is something waiting to
      // take the submitted text.
      co_await aio::yield_now();
      tui::KeyEvent event(c.key);
      co_await t->app_.ui().dispatch(event);
      co_await aio::yield_now();
      EXPECT_EQ(wait.done(), c.submitted.has_value());
      if (c.submitted) {
        EXPECT_EQ(wait.result(), *c.submitted);
      }
      // In the cases without a submit the task is still waiting; cancelling it keeps it from
      // taking the input of the next case.
      wait.cancel();
      EXPECT_EQ(t->mode(), c.mode_after);
      EXPECT_EQ(t->box(), c.box_after);
    }(this, c));
  }
}

// Text pasted into the goal box is submitted as written: a script's joiners and non-joiners
// reach the goal as they are, and a paste of only invisible characters stays invisible, so the
// goal check finds nothing to do; the box shows what can reorder text as its escape.
TEST_F(TerminalAppTest, PastedGoalsAreSubmittedAsWritten) {
  const std::string persian = "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u00adx";
  for (const std::string& pasted : {persian, std::string("\u200c\u200b\u202e\u200d")}) {
    aio::run([](TerminalAppTest* t, std::string pasted) -> aio::Awaitable<void> {
      t->mode() = InputMode::WAITING_FOR_GOAL;
      t->app_.enable_input();
      aio::Task<std::string> wait = aio::spawn(t->app_.wait_for_input());
      co_await aio::yield_now();
      co_await t->app_.ui().dispatch(tui::PasteEvent(pasted));
      // The box holds the raw characters; escaping happens only when it is drawn. That is why the
      // submitted text can equal the pasted one.
      EXPECT_EQ(t->box(), pasted);
      tui::KeyEvent submit("ctrl+s");
      co_await t->app_.ui().dispatch(submit);
      const std::string submitted = co_await wait;
      EXPECT_EQ(submitted, pasted);
      // Only the Persian text begins with this letter, so the expected result is true for it and
      // false for the paste of invisible characters.
      EXPECT_EQ(goal_has_text(submitted), pasted.starts_with("\u0645"));
    }(this, pasted));
  }
  mode() = InputMode::WAITING_FOR_GOAL;
  app_.enable_input();
  app_.ui().input().insert("a\u202eb");
  EXPECT_THAT(shown(), HasSubstr("a\\u202eb"));
}

// Enter submits in COMMAND mode only when the line is a known command, whereas ctrl+s submits
// whatever is there. An unknown command sent with ctrl+s stays in the box, so that it can be
// corrected.
TEST_F(TerminalAppTest, CommandModeDispatchesCommandsAndRejectsUnknownOnes) {
  type("a sentence");
  press("enter");
  EXPECT_EQ(box(), "a sentence\n") << "not a command: a line break";
  app_.input->set_text("/zzz");
  press("enter");
  EXPECT_EQ(box(), "/zzz\n") << "Enter on an unknown command only breaks the line";
  app_.input->set_text("/zzz");
  press("ctrl+s");
  EXPECT_EQ(box(), "/zzz");
  EXPECT_THAT(shown(), HasSubstr("Command not recognised. Type '/help' for a list of commands."));
  app_.input->set_text("  \n ");
  press("ctrl+s");
  app_.input->set_text("/GOAL");
  app_.editor().area().set_cursor({0, 5});
  press("enter");
  EXPECT_EQ(box(), "");
  EXPECT_THAT(shown(), HasSubstr("You must be logged in before you can run the /goal command."));
  // Only the command that was recognised enters the history, spelled as typed. The unknown one and
  // the blank submit leave no entry, and neither does being refused for want of a login keep
  // "/GOAL" out.
  EXPECT_EQ(app_.editor().model().history.entries(), std::vector<std::string>{"/GOAL"});
}

// A pasted command with a second line runs its first line alone, whichever key submits it, and
// says that the rest was left out.
TEST_F(TerminalAppTest, LinesAfterAOneLineCommandAreLeftOutAndSaidWithEitherKey) {
  session_.services();
  for (const char* key : {"enter", "ctrl+s"}) {
    SCOPED_TRACE(key);
    // Both rounds start without a project settings file, so the second key is tested under the
    // same conditions as the first.
    std::filesystem::remove(dir_.path() / ".vilmeprc");
    app_.input->set_text("/dev-rate 5\nsecond line");
    press(key);
    EXPECT_EQ(box(), "");
    const std::string screen = shown();
    EXPECT_THAT(screen, HasSubstr("/dev-rate reads only its first line; the line after it was"));
    EXPECT_THAT(screen, HasSubstr("Developer rate set to $5/h."));
    app_.clear_output();
  }
}

// Tab completes by what stands before the cursor: a "#" tag, an "@" file or a "/" command. Tags
// and commands get a space after them, the file does not.
TEST_F(TerminalAppTest, CompletionInTheWaitingModes) {
  mode() = InputMode::WAITING_FOR_GOAL;
  app_.enable_input();
  type("#");
  press("tab");
  EXPECT_EQ(box(), "#build ");
  session_.store.project.project_files = {"src/main.cpp", "docs/read me.md"};
  // The match is on a part of the path, not on its start: "read" finds docs/read me.md. Because
  // that path holds a space, it is put between backticks.
  type("@read");
  press("tab");
  EXPECT_EQ(box(), "#build @`docs/read me.md`");
  mode() = InputMode::COMMAND;
  // Enabling the input also empties the box, so "/go" starts on an empty line and not behind the
  // goal text.
  app_.enable_input();
  type("/go");
  press("tab");
  EXPECT_EQ(box(), "/goal ");
}

TEST_F(TerminalAppTest, ClipboardKeyAppendsAtTheEndOrSaysItIsMissing) {
  app_.editor().set_clipboard_reader(
      []() -> aio::Awaitable<std::string> { co_return std::string("one\ntwo"); });
  app_.input->set_text("start ");
  app_.editor().area().set_cursor({0, 0});
  press("f2");
  EXPECT_EQ(box(), "start one\ntwo");
  EXPECT_EQ(app_.editor().area().cursor(), (tui::Location{1, 3}));
  app_.editor().set_clipboard_reader([]() -> aio::Awaitable<std::string> {
    throw ClipboardUnavailable();
    // Not reached, but needed: co_return is what makes this lambda a coroutine. Without it the
    // exception would leave the call itself instead of coming out where the result is awaited.
    co_return std::string();
  });
  press("f2");
  EXPECT_EQ(box(), "start one\ntwo");
  EXPECT_THAT(shown(), HasSubstr("Clipboard functionality is not available."));
}

// The clipboard key pastes as a paste does: escape sequences go, long text is folded into a
// marker that the submit expands, and text past the paste limit is cut with a note.
TEST_F(TerminalAppTest, ClipboardKeyFollowsThePasteRules) {
  std::string clipboard;
  app_.editor().set_clipboard_reader(
      [&clipboard]() -> aio::Awaitable<std::string> { co_return clipboard; });
  // The literal is split after \x07 because a hex escape takes all the hex digits that follow:
  // "\x07b" would be read as one character. Without the sequences, and with \r\n turned into one
  // line break, "ab\n" is left.
  clipboard =
      "a\x1b]0;title\x07"
      "b\x1b[2J\r\n";
  press("f2");
  EXPECT_EQ(box(), "ab\n");

  app_.input->set_text("");
  // The lines are added to the text already there, so the clipboard holds "ab" and 25 more lines,
  // the 26 that the marker counts.
  for (int i = 1; i <= 25; ++i)
    clipboard += "line " + std::to_string(i) + "\n";
  press("f2");
  EXPECT_EQ(box(), "[paste #1, 26 lines]");
  EXPECT_EQ(app_.editor().model().pastes.restore(box()).substr(0, 9), "ab\nline 1");

  app_.input->set_text("x");
  // Ten characters over the limit, so the stored paste must be exactly kMaxPaste long. The marker
  // is number 1 again, since setting the text to "x" dropped the earlier one.
  clipboard = std::string(tui::KeyDecoder::kMaxPaste + 10, 'z');
  press("f2");
  EXPECT_EQ(box(), "x[paste #1, 4,194,304 characters]");
  EXPECT_EQ(app_.editor().model().pastes.pastes().back().second.size(), tui::KeyDecoder::kMaxPaste);
  EXPECT_THAT(shown(), HasSubstr("The clipboard text was too large: its first 4,194,304 bytes"));
}

TEST_F(TerminalAppTest, QuitKeysEndTheRunAndOtherKeysDoNot) {
  press("meta+r");
  press("x");
  EXPECT_FALSE(app_.ui().exit_requested());
  EXPECT_THAT(shown(), Not(HasSubstr("ctrl+r stops")));
  // The terminal's interrupt key ends nothing, and says which keys do.
  press("ctrl+c");
  EXPECT_FALSE(app_.ui().exit_requested());
  EXPECT_THAT(shown(), HasSubstr("ctrl+r stops, ctrl+q quits."));
  press("ctrl+q");
  EXPECT_TRUE(app_.ui().exit_requested());
}

// Keys typed while a step runs are not taken: one line says so, once while the input stays off,
// and again the next time it is off.
TEST_F(TerminalAppTest, KeysTypedWhileAStepRunsGetOneLine) {
  aio::run([](TerminalAppTest* t) -> aio::Awaitable<void> {
    const std::string said = "The input is not taken while this step runs (Running tests);";
    TerminalApp& app = t->app_;
    std::vector<aio::AnyTask> spinners;
    // The output is not cleared between the two rounds, so the number of notes on the screen
    // equals the round: four keys add one note, and the next round adds a second.
    for (std::size_t spell = 1; spell <= 2; ++spell) {
      app.disable_input("Running tests");
      // The handles are kept so that both spinners can be waited for at the end, before the
      // coroutine returns.
      spinners.push_back(app.spinner_task());
      for (const std::string key : {"a", "b", "enter", "backspace"}) {
        std::optional<std::string> character;
        if (key.size() == 1) character = key;
        co_await app.ui().dispatch(tui::KeyEvent(key, character));
      }
      const std::string screen = t->shown();
      std::size_t lines = 0;
      for (std::size_t at = screen.find(said); at != std::string::npos;
           at = screen.find(said, at + 1))
        ++lines;
      EXPECT_EQ(lines, spell) << screen;
      app.enable_input();
      EXPECT_EQ(t->box(), "") << "nothing typed while the input was off is taken";
    }
    co_await aio::wait_all(spinners);
  }(this));
}

TEST_F(TerminalAppTest, OwnedSessionTasksAreTheFieldsHoldingTasks) {
  aio::run([](TerminalAppTest* t) -> aio::Awaitable<void> {
    EXPECT_TRUE(t->app_.owned_session_tasks().empty());
    auto idle = []() -> aio::Awaitable<void> { co_return; };
    SessionStore& s = t->session_.store;
    s.tasks.current_init_task = aio::spawn(idle());
    co_await s.tasks.current_init_task;
    // This task has only been spawned and the one before it has already ended. Both count, because
    // a field counts by holding a task, not by the task's state.
    s.chat.current_chat_task = aio::spawn(idle());
    std::vector<aio::AnyTask> owned = t->app_.owned_session_tasks();
    EXPECT_EQ(owned.size(), 2u) << "a finished task still counts";
    co_await s.chat.current_chat_task;
  }(this));
}

TEST_F(TerminalAppTest, UnmountCancelsTheWorkClearsYoloAndStopsTheSpinner) {
  aio::run([](TerminalAppTest* t) -> aio::Awaitable<void> {
    SessionStore& s = t->session_.store;
    s.workflow.issue->yolo.set(true);
    // An hour is far longer than the test, so these tasks can end only by being cancelled.
    auto forever = []() -> aio::Awaitable<void> { co_await aio::sleep(std::chrono::hours(1)); };
    aio::Task<> own = t->app_.start_background_task(forever());
    s.workflow.current_goal_task = aio::spawn(forever());
    t->app_.disable_input();
    // Gives the two tasks and the spinner a turn to start, so the unmount meets work in progress.
    co_await aio::yield_now();
    co_await t->app_.on_unmount();
    // Cancelled tasks still need turns of the loop to unwind and to leave the list of background
    // tasks, which is checked last.
    co_await aio::yield_now();
    co_await aio::yield_now();
    EXPECT_TRUE(own.cancelled());
    EXPECT_TRUE(s.workflow.current_goal_task.cancelled());
    EXPECT_FALSE(s.workflow.issue->yolo.get());
    EXPECT_FALSE(t->app_.spinner_running());
    EXPECT_TRUE(t->app_.background_tasks().empty());
  }(this));
}

// Signing in at start needs a saved token and "auto" not set to false: a token alone is enough,
// "auto" alone is not. The goal file is started on its own terms, as the fourth case shows, where
// it runs without a sign-in.
TEST_F(TerminalAppTest, MountHandsThePromptOverOrSignsInAndStartsTheGoalFile) {
  struct Case {
    std::string settings;  // of ~/.vilmep.json; empty: no file
    bool goal_file;
    bool logging_in;
  };
  const std::vector<Case> cases = {
      {"", false, false},
      {R"({"login": {"token": "gAAAA"}})", true, true},
      {R"({"login": {"auto": true, "token": "gAAAA"}})", false, true},
      {R"({"login": {"auto": false, "token": "gAAAA"}})", true, false},
      {R"({"login": {"auto": true}})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    const std::filesystem::path settings = dir_ / "home" / ".vilmep.json";
    std::filesystem::remove(settings);
    if (!c.settings.empty()) testing::write_file(settings, c.settings);
    session_.store.cli_options = json::Json::object();
    if (c.goal_file) session_.store.cli_options["goal"] = "goals.txt";
    int runs = 0;
    app_.headless_goal_runner = [&runs]() {
      // Counted when the runner is called, before the coroutine it returns has run. That
      // coroutine's lambda captures nothing, so it may outlive the lambda.
      ++runs;
      return []() -> aio::Awaitable<void> { co_return; }();
    };
    aio::run([](TerminalAppTest* t, Case c, int* runs) -> aio::Awaitable<void> {
      const std::filesystem::path settings = t->dir_ / "home" / ".vilmep.json";
      t->app_.on_mount();
      EXPECT_EQ(std::filesystem::exists(settings), !c.settings.empty())
          << "the completed settings wait for the first frame";
      t->app_.after_first_frame();
      EXPECT_EQ(t->app_.input->disabled(), c.logging_in);
      if (c.logging_in) {
        EXPECT_EQ(t->app_.spinner_message, "Logging you in");
      }
      EXPECT_EQ(*runs, c.goal_file ? 1 : 0);
      // Both tasks are expected in every case, also where there is nothing to sign in with.
      EXPECT_TRUE(t->session_.store.tasks.auto_login_task.valid());
      EXPECT_TRUE(t->session_.store.tasks.current_mcp_settings_task.valid());
      co_await t->app_.on_unmount();
    }(this, c, &runs));
    EXPECT_THAT(shown(), HasSubstr("Suggested workflows:"));
    json::Json saved = json::Json::parse(testing::read_file(settings));
    EXPECT_TRUE(saved.contains("login")) << "the defaults were saved";
    app_.clear_output();
  }
}

// Started in a sub-folder of a repository, the welcome names the repository's root.
TEST_F(TerminalAppTest, TheWelcomeNamesTheRepositoryAboveTheWorkingFolder) {
  const std::filesystem::path repository = dir_ / "repo";
  std::filesystem::create_directories(repository / ".git");
  std::filesystem::create_directories(repository / "sub");
  for (const bool below : {false, true}) {
    SCOPED_TRACE(below);
    session_.store.project.project_root = below ? repository / "sub" : repository;
    aio::run([](TerminalApp* app) -> aio::Awaitable<void> {
      app->on_mount();
      co_await app->on_unmount();
    }(&app_));
    // The welcome can be longer than the screen, and the log shows its end, so it is scrolled back
    // to the top before the search.
    app_.ui().log().scroll_home();
    const std::string screen = shown();
    EXPECT_EQ(screen.find("This folder lies inside the git repository at " + repository.string()) !=
                  std::string::npos,
              below)
        << screen;
    app_.clear_output();
  }
}

// The first steps leave out signing in while a saved sign-in is being used.
TEST_F(TerminalAppTest, TheFirstStepsLeaveOutTheSignInWhenSignedIn) {
  const std::filesystem::path settings = dir_ / "home" / ".vilmep.json";
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved);
    testing::write_file(settings, saved ? R"({"login": {"auto": true, "token": "gAAAA"}})" : "{}");
    aio::run([](TerminalApp* app) -> aio::Awaitable<void> {
      app->on_mount();
      co_await app->on_unmount();
    }(&app_));
    app_.ui().log().scroll_home();
    const std::string screen = shown();
    // The steps are numbered after the sign-in has been left out: "Add funds" is 2 without a saved
    // sign-in and 1 with one.
    EXPECT_EQ(screen.find("1. Log in using /login") != std::string::npos, !saved) << screen;
    EXPECT_NE(screen.find(saved ? "1. Add funds" : "2. Add funds"), std::string::npos) << screen;
    EXPECT_NE(screen.find(saved ? "2. Initialise" : "3. Initialise"), std::string::npos) << screen;
    app_.clear_output();
  }
}

// What the settings loads say at start comes below the welcome, on the screen, not above it
// where it scrolls away: an unreadable .vilmeprc, a setting of the wrong type.
TEST_F(TerminalAppTest, SettingsProblemsShowBelowTheWelcome) {
  testing::write_file(dir_ / ".vilmeprc", R"({"auto_commit": "no"})");
  testing::write_file(dir_ / "home" / ".vilmep.json", R"({"logging": "no"})");
  aio::run([](TerminalApp* app) -> aio::Awaitable<void> {
    app->on_mount();
    co_await app->on_unmount();
  }(&app_));
  // The log is not scrolled here, unlike in the tests above: the messages have to be in view as
  // the start leaves them.
  const std::string screen = shown();
  const std::size_t workflows = screen.find("Suggested workflows:");
  const std::size_t project = screen.find("\"auto_commit\"");
  const std::size_t user = screen.find("\"logging\"");
  ASSERT_NE(workflows, std::string::npos) << screen;
  ASSERT_NE(project, std::string::npos) << screen;
  ASSERT_NE(user, std::string::npos) << screen;
  // The order is fixed too: the welcome, then the user's settings, then the project's.
  EXPECT_LT(workflows, user);
  EXPECT_LT(user, project);
}

// When confinement works, the start screen says what the commands run without asking reach.
TEST_F(TerminalAppTest, TheStartScreenSaysWhatConfinedCommandsReach) {
  testing::write_file(dir_ / "home" / ".vilmep.json",
                      R"({"confinement": {"network": "loopback"}})");
  // A larger screen than the fixture's 80 by 24, so that the whole passage is in view together.
  screen_.set_size(tui::Size{Columns(100), 60});
  app_.ui().resize(screen_.size());
  // The screen's rows as one text, every run of blanks one space (a wrapped row ends in blanks).
  const auto said = [this] {
    app_.ui().render_now();
    std::string text;
    for (const std::string& row : screen_.lines()) {
      for (const char c : row + " ") {
        // A blank is kept only after a character that is not one, so rows ending in "run   " and
        // starting with "confined." read "run confined." and the search does not depend on where
        // the lines wrap.
        if (c != ' ' || (!text.empty() && text.back() != ' ')) text += c;
      }
    }
    return text;
  };
  aio::run([](TerminalAppTest* t, std::function<std::string()> said) -> aio::Awaitable<void> {
    t->app_.on_mount();
    // The passage may come some time after the mount has returned, so the screen is read again and
    // again until it appears.
    const bool shown = co_await test_support::co_eventually(
        [&said] { return said().find("run confined.") != std::string::npos; });
    EXPECT_TRUE(shown);
    co_await t->app_.on_unmount();
  }(this, said));
  EXPECT_THAT(said(), HasSubstr("Commands vilmep runs without asking run confined. They read the "
                                "project, the system's folders"));
  EXPECT_THAT(said(), HasSubstr("reach the TCP ports this machine listens on at its loopback"));
}

TEST_F(TerminalAppTest, MountLeavesABrokenSettingsFileAsItIs) {
  const std::filesystem::path settings = dir_ / "home" / ".vilmep.json";
  testing::write_file(settings, "{broken");
  aio::run([](TerminalApp* app) -> aio::Awaitable<void> {
    app->on_mount();
    // This is the step that saves the completed settings, so it has to run here: a file that can't
    // be parsed must not be replaced by defaults, or what the user had in it would be lost.
    app->after_first_frame();
    co_await app->on_unmount();
  }(&app_));
  EXPECT_EQ(testing::read_file(settings), "{broken");
}

}  // namespace
}  // namespace vilmep
