// The input box's logic apart from the widget: command history, paste folding and the three
// completion sessions, with the order in which a Tab is offered to them. The widget keeps one
// PromptEditorModel, copies its text and cursor into an InputText for each call and writes it
// back when a call answers true (then it also prevents the key's default and stops the event).
//
//   PromptEditorModel model;
//   model.before_editing_key(box, mode);             // left/right/home/end/backspace/delete, chars
//   if (model.complete(box, mode, backwards, files)) show(box);          // tab, shift+tab
//   if (model.history.navigate_up(box)) show(box);   // "up" in COMMAND mode
//   model.box_cleared();                             // after every clear of the box
//
// Every clear of the box (a submit, enable_input, a history recall, a mode change) ends all
// completion sessions, so that a Tab in fresh input never writes an old candidate at stale
// positions. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/enums.hpp"
#include "vilmep/input/command_completion.hpp"
#include "vilmep/input/command_history.hpp"
#include "vilmep/input/directive_completion.hpp"
#include "vilmep/input/input_text.hpp"
#include "vilmep/input/paste_folding.hpp"
#include "vilmep/input/path_completion.hpp"

namespace vilmep {

// Whether `key` is an editing or cursor key that ends completion sessions: "left", "right",
// "home", "end", "backspace", "delete", or a one-character name that is not white space.
bool is_editing_key(std::string_view key);

class PromptEditorModel {
 public:
  // Before an editing key takes effect (`box` as it is before the key): ends the command
  // session, the directive session unless the text still fits it, the path session of `mode`,
  // and drops pastes whose marker was edited.
  void before_editing_key(const InputText& box, InputMode mode);

  // Tab or shift+Tab: directive completion (goal and answer input), then path completion (goal,
  // answer and chat input), then command completion. True when one took the key.
  bool complete(InputText& box, InputMode mode, bool backwards,
                const std::vector<std::string>& project_files);

  // History navigation; a recalled entry also ends the completion sessions.
  bool history_up(InputText& box);
  bool history_down(InputText& box);

  // The box was emptied or replaced: forgets the pastes and ends every completion session.
  void box_cleared();

  CommandHistory history;
  PasteFolding pastes;
  CommandCompletion commands;
  DirectiveCompletion directives;
  PathCompletion paths;
};

}  // namespace vilmep
