/*
 * Decides which helper of the input box gets a Tab and when their state is dropped. The completion
 * sessions and paste markers refer to the text as it was, so edits prune them and a replaced box
 * discards them all.
 */
#include "vilmep/input/prompt_editor_model.hpp"

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace vilmep {

bool is_editing_key(std::string_view key) {
  if (key == "left" || key == "right" || key == "home" || key == "end" || key == "backspace" ||
      key == "delete") {
    return true;
  }
  // Decoded so that a character of several bytes, such as "é", counts as one, while key names like
  // "tab" have more code points and fail.
  const std::u32string code_points = text::decode(key);
  return code_points.size() == 1 && !text::is_space(code_points[0]);
}

void PromptEditorModel::before_editing_key(const InputText& box, InputMode mode) {
  commands.reset();
  directives.maybe_reset(box);
  paths.reset_for_mode(mode);
  pastes.clear_if_modified(box.utf8());
}

bool PromptEditorModel::complete(InputText& box, InputMode mode, bool backwards,
                                 const std::vector<std::string>& project_files) {
  const bool waiting = mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT;
  if (waiting && directives.handle_tab(box, backwards)) return true;
  if (waiting || mode == InputMode::CHAT) {
    // A running session goes first: otherwise the path just written would be read as a new prefix
    // and the cycle would start over.
    if (paths.continue_session(box, mode, backwards)) return true;
    if (paths.start_from_cursor(box, mode, backwards, project_files)) return true;
  }
  return commands.handle_tab(box, mode, backwards);
}

bool PromptEditorModel::history_up(InputText& box) {
  if (!history.navigate_up(box)) return false;
  box_cleared();
  return true;
}

bool PromptEditorModel::history_down(InputText& box) {
  if (!history.navigate_down(box)) return false;
  box_cleared();
  return true;
}

void PromptEditorModel::box_cleared() {
  pastes.reset();
  commands.reset();
  directives.reset();
  paths.reset_all();
}

}  // namespace vilmep
