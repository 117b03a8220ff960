// PromptEditor: the input box. It routes every key pressed while it has the focus, submits lines
// and picked keys to the application's pending input future, hands slash commands to the
// dispatcher, keeps the command history, folds large pastes and completes with Tab.
//
//   PromptEditor editor(app.ui().input(), app);      // the application builds the one editor
//   ui.set_input_key_handler([&](tui::KeyEvent& k) { return editor.on_key(k); });
//   ui.set_input_paste_handler([&](tui::PasteEvent& p) { editor.on_paste(p); });
//
// What a key does depends on the session's input mode (workflow state): COMMAND takes slash
// commands (Enter on a single-line command, a submit key on any), the waiting modes and CHAT send
// the box with a submit key ("ctrl+j", "ctrl+s", "ctrl+enter", "ctrl+return", "meta+s",
// "meta+enter"; in CHAT also Enter on a chat command), PICKER takes one of the offered keys.
// "ctrl+r" and "meta+r" reset, "f2" pastes the system clipboard at the end of the box as a paste
// (cut at the paste limit with a note, folded when long). In PICKER mode only a key that arrived
// alone as an answer answers (tui::Choice); pasted text and keys the rule does not take are
// dropped, and the first of each kind per question is told as ignored in a yellow line.
//
// Threads: loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/tui/choice.hpp"
#include "base/tui/keys.hpp"
#include "base/tui/text_area.hpp"

#include "vilmep/input/input_text.hpp"
#include "vilmep/input/prompt_editor_model.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {

// The system clipboard's text; throws ClipboardUnavailable when no clipboard program works.
class ClipboardUnavailable : public std::runtime_error {
 public:
  ClipboardUnavailable() : std::runtime_error("no clipboard is available") {}
};
using ClipboardReader = std::function<aio::Awaitable<std::string>()>;
// Reads the clipboard with wl-paste, xclip or xsel, whichever works first.
aio::Awaitable<std::string> read_system_clipboard();

class PromptEditor final : public InputBox {
 public:
  PromptEditor(tui::TextArea& area, TerminalAppInterface& app);

  // The input box as the rest of the system sees it.
  std::string text() const override { return area_.text(); }
  // Replaces the whole text, with the cursor at its end; pastes and completion sessions of the
  // old text are forgotten.
  void set_text(std::string text) override;
  std::string placeholder() const override { return area_.placeholder(); }
  void set_placeholder(std::string placeholder) override;
  bool disabled() const override { return area_.disabled(); }
  void focus() override { area_.focus(); }

  tui::TextArea& area() noexcept { return area_; }
  // History, pastes and completion sessions.
  PromptEditorModel& model() noexcept { return model_; }

  // The key handler: runs before the text area's own editing, which a step that takes the key
  // over prevents.
  aio::Awaitable<void> on_key(tui::KeyEvent& event);
  // The paste handler: runs before the text area inserts the paste.
  void on_paste(tui::PasteEvent& event);

  void handle_enter(tui::KeyEvent& event);
  void handle_ctrl_enter(tui::KeyEvent& event);
  void handle_picker(tui::KeyEvent& event);

  // Whether the cursor's column equals the length of the whole text.
  bool cursor_at_end() const;

  // Replaces the clipboard reader ("f2").
  void set_clipboard_reader(ClipboardReader reader) { clipboard_ = std::move(reader); }

 private:
  // Resolves the pending input future with `value`; false when there is none or it is done.
  bool submit(const std::string& value);
  // Empties the box and forgets its pastes and completion sessions.
  void clear_box();
  // Writes `box` (text and cursor) into the text area.
  void show(const InputText& box);
  aio::Awaitable<void> paste_clipboard();
  // Tells that input of `kind` answered nothing, once per kind for each question.
  void tell_ignored(tui::Choice::Ignored kind);

  tui::TextArea& area_;
  TerminalAppInterface& app_;
  ClipboardReader clipboard_;
  PromptEditorModel model_;
  // The question the ignored input was told for, and the kinds told (bits of Choice::Ignored).
  std::optional<tui::KeyEvent::Clock::time_point> ignored_for_;
  unsigned ignored_told_ = 0;
};

}  // namespace vilmep
