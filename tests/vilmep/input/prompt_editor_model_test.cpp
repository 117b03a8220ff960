/*
 * Checks the model that joins directive, path and command completion with folded pastes and
 * history for one input box. complete() offers a Tab to the completions that the mode allows and
 * reports whether one took it. before_editing_key() must run before a key changes the box, so that
 * old sessions end and broken paste markers are noticed; clearing the box or taking a history
 * entry ends everything at once.
 */
#include "vilmep/input/prompt_editor_model.hpp"

#include <gtest/gtest.h>

#include "tests/vilmep/input/input_box_notation.hpp"

namespace vilmep {
namespace {

using testing::box_from;
using testing::marked;

const std::vector<std::string> kEditorFiles = {"src/app.py", "src/util/io.py", "docs/src-notes.md"};

TEST(PromptEditorModel, TabGoesToDirectivesThenPathsThenCommandsByMode) {
  struct Case {
    const char* start;
    InputMode mode;
    const char* shown;  // nullptr: no completion takes the key
  };
  // Directives complete while a goal or a text is awaited, commands in the command and chat modes,
  // and paths in chat as well as the two waiting modes. "#focus(@app" shows the fall-through: no
  // directive takes it, so the path completion does. The multi-line and picker modes complete
  // nothing here.
  const Case cases[] = {
      {"#|", InputMode::WAITING_FOR_GOAL, "#build |"},
      {"#|", InputMode::WAITING_FOR_TEXT, "#build |"},
      {"#|", InputMode::CHAT, nullptr},
      {"#fo|", InputMode::COMMAND, nullptr},
      {"#focus(@app|", InputMode::WAITING_FOR_GOAL, "#focus(@src/app.py|"},
      {"@app|", InputMode::CHAT, "@src/app.py|"},
      {"@app|", InputMode::WAITING_FOR_TEXT, "@src/app.py|"},
      {"@src|", InputMode::COMMAND, nullptr},
      {"/he|", InputMode::COMMAND, "/help |"},
      {"/he|", InputMode::CHAT, "/help |"},
      {"/he|", InputMode::WAITING_FOR_GOAL, nullptr},
      {"@app|", InputMode::MULTI_LINE, nullptr},
      {"#|", InputMode::PICKER, nullptr},
  };
  for (const Case& c : cases) {
    PromptEditorModel model;
    InputText box = box_from(c.start);
    const bool taken = model.complete(box, c.mode, false, kEditorFiles);
    EXPECT_EQ(taken, c.shown != nullptr) << c.start << " mode " << static_cast<int>(c.mode);
    // A key that nobody takes must leave text and cursor untouched, so the start is expected back.
    EXPECT_EQ(marked(box), c.shown ? c.shown : c.start) << c.start;
  }
}

TEST(PromptEditorModel, EditingKeysEndSessionsBeforeTheKeyTakesEffect) {
  PromptEditorModel model;
  InputText box = box_from("/go|");
  ASSERT_TRUE(model.complete(box, InputMode::COMMAND, false, kEditorFiles));
  ASSERT_EQ(marked(box), "/goal |");
  // Without this call the next Tab would continue the "/go" session, though the box has been
  // edited since.
  model.before_editing_key(box, InputMode::COMMAND);  // "backspace"
  box = box_from("/goal|");
  ASSERT_TRUE(model.complete(box, InputMode::COMMAND, false, kEditorFiles));
  EXPECT_EQ(marked(box), "/goal |");  // a new list for "/goal": "/goal", "/goal continue"

  InputText chat = box_from("@src|");
  ASSERT_TRUE(model.complete(chat, InputMode::CHAT, false, kEditorFiles));
  InputText answer = box_from("x|");
  model.before_editing_key(answer, InputMode::WAITING_FOR_TEXT);  // another mode's key
  // A key ends the path session of its own mode only, so the chat's session outlives a key typed
  // into the answer.
  EXPECT_TRUE(model.paths.active(InputMode::CHAT));
  model.before_editing_key(chat, InputMode::CHAT);
  EXPECT_FALSE(model.paths.active(InputMode::CHAT));
}

TEST(PromptEditorModel, AnEditingKeyDropsPastesWhoseMarkerWasBroken) {
  PromptEditorModel model;
  std::string pasted;
  // Each row ends in a break, which gives 21 lines, one more than is left unfolded.
  for (int i = 0; i < 21; ++i)
    pasted += "row\n";
  const std::optional<std::string> marker = model.pastes.fold(pasted);
  ASSERT_EQ(marker, "[paste #1, 21 lines]");
  // The marker is still whole, so the paste is kept; the next call lacks only the closing bracket
  // and loses it.
  model.before_editing_key(box_from("see [paste #1, 21 lines]|"), InputMode::COMMAND);
  EXPECT_EQ(model.pastes.pastes().size(), 1u);
  model.before_editing_key(box_from("see [paste #1, 21 lines|"), InputMode::COMMAND);
  EXPECT_TRUE(model.pastes.pastes().empty());
}

TEST(PromptEditorModel, ClearingOrReplacingTheBoxEndsEverySession) {
  struct Case {
    const char* name;
    std::function<void(PromptEditorModel&)> clear;
  };
  // Both ways of replacing the box must have the same effect, so they run through the same checks.
  const Case cases[] = {
      {"submit", [](PromptEditorModel& m) { m.box_cleared(); }},
      {"history",
       [](PromptEditorModel& m) {
         InputText box;
         ASSERT_TRUE(m.history_up(box));
       }},
  };
  for (const Case& c : cases) {
    PromptEditorModel model;
    // history_up() needs an entry to take; with none there would be nothing to replace the box
    // with.
    model.history.append("/usage");
    // One session of each kind is opened in a mode that allows it, plus a paste of thirty lines,
    // so that each check below has something to lose.
    InputText goal = box_from("#f|");
    ASSERT_TRUE(model.complete(goal, InputMode::WAITING_FOR_GOAL, false, kEditorFiles));
    InputText chat = box_from("@src|");
    ASSERT_TRUE(model.complete(chat, InputMode::CHAT, false, kEditorFiles));
    InputText command = box_from("/go|");
    ASSERT_TRUE(model.complete(command, InputMode::COMMAND, false, kEditorFiles));
    model.pastes.fold(std::string(30, '\n'));

    c.clear(model);

    EXPECT_FALSE(model.commands.active()) << c.name;
    EXPECT_FALSE(model.directives.active()) << c.name;
    EXPECT_FALSE(model.paths.active(InputMode::CHAT)) << c.name;
    EXPECT_TRUE(model.pastes.pastes().empty()) << c.name;
    // A Tab in the fresh input starts from what it holds, never an old list.
    InputText fresh = box_from("/us|");
    ASSERT_TRUE(model.complete(fresh, InputMode::COMMAND, false, kEditorFiles)) << c.name;
    EXPECT_EQ(marked(fresh), "/usage |") << c.name;
  }
}

// Named keys count only if they move the cursor or delete. Among single characters the space is
// left out, in line with path sessions that outlast a typed space, and "é" counts as one character
// though it takes two bytes in UTF-8.
TEST(PromptEditorModel, EditingKeysAreCursorKeysAndSingleVisibleCharacters) {
  for (const char* key : {"left", "right", "home", "end", "backspace", "delete", "a", "#", "é"}) {
    EXPECT_TRUE(is_editing_key(key)) << key;
  }
  for (const char* key : {"space", " ", "tab", "enter", "up", "down", "ctrl+a", "shift+tab", ""}) {
    EXPECT_FALSE(is_editing_key(key)) << key;
  }
}

}  // namespace
}  // namespace vilmep
