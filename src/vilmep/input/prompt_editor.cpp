/*
 * Turns keys and pastes into actions on the input box, chosen by the session's input mode. A key
 * is tested against the cases in a fixed order; a branch that takes it over prevents its default,
 * otherwise the text area still handles it. For completion and history the box is copied into an
 * InputText, changed by the model and written back. Text leaves through the application's pending
 * future or the command dispatcher, with folded pastes put back first, and a goal, chat line or
 * command that is not accepted stays in the box.
 */
#include "vilmep/input/prompt_editor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/text/pynum.hpp"
#include "base/text/terminal.hpp"
#include "base/tui/choice.hpp"
#include "base/tui/key_decoder.hpp"

#include "vilmep/chat/chat_cmd_router.hpp"
#include "vilmep/command_handlers/command_dispatch.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/job_tracker.hpp"
#include "vilmep/input/command_words.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

constexpr std::array<std::string_view, 6> kSubmitKeys{"ctrl+j",      "ctrl+s", "ctrl+enter",
                                                      "ctrl+return", "meta+s", "meta+enter"};

bool is_submit_key(std::string_view key) {
  return std::find(kSubmitKeys.begin(), kSubmitKeys.end(), key) != kSubmitKeys.end();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims the six ASCII white-space characters from both ends; text made of nothing else becomes
// empty, which the callers test for.
std::string strip(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_space(s[b]))
    ++b;
  while (e > b && is_space(s[e - 1]))
    --e;
  return std::string(s.substr(b, e - b));
}

// Works byte by byte. The lambda takes an unsigned char because std::tolower is undefined for
// negative values, which bytes of multi-byte UTF-8 characters would be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects text without leading white space: with a blank in front the result would be empty.
std::string first_word(std::string_view stripped) {
  std::size_t end = 0;
  while (end < stripped.size() && !is_space(stripped[end]))
    ++end;
  return std::string(stripped.substr(0, end));
}

// The lines of `text` as str.splitlines gives them for the line breaks a box can hold.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line: "a\nb\n" gives "a" and "b". Empty text gives no lines at
  // all, so a caller that reads the first line must rule that out beforehand.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// A count of bytes as the paste notes write it: "4,194,304".
std::string grouped(std::size_t n) {
  return text::format_grouped(static_cast<double>(n), 0);
}

InputText box_of(const tui::TextArea& area) {
  tui::Location c = area.cursor();
  return InputText::from_utf8(area.text(), {c.row, c.column});
}

}  // namespace

PromptEditor::PromptEditor(tui::TextArea& area, TerminalAppInterface& app)
    : area_(area), app_(app), clipboard_(read_system_clipboard) {}

void PromptEditor::set_text(std::string text) {
  // A text given by a workflow is continued where it ends.
  area_.set_text(text);
  // The largest index stands for the end of the text in both directions and relies on the text
  // area limiting it to the last row and column.
  area_.set_cursor({std::size_t(-1), std::size_t(-1)});
  model_.box_cleared();
}

void PromptEditor::set_placeholder(std::string placeholder) {
  area_.set_placeholder(std::move(placeholder));
}

bool PromptEditor::cursor_at_end() const {
  return vilmep::cursor_at_end(box_of(area_));
}

void PromptEditor::show(const InputText& box) {
  // The text goes in before the cursor, whose location refers to the new text.
  area_.set_text(box.utf8());
  area_.set_cursor({box.cursor.row, box.cursor.column});
}

bool PromptEditor::submit(const std::string& value) {
  // A future takes one result only, so a finished one is refused; the false answer lets the
  // callers keep what was typed.
  if (!app_.input_future || app_.input_future->done()) return false;
  app_.input_future->set_result(value);
  return true;
}

void PromptEditor::clear_box() {
  area_.set_text("");
  model_.box_cleared();
}

aio::Awaitable<void> PromptEditor::on_key(tui::KeyEvent& event) {
  const std::string& key = event.key();
  InputMode mode = get_workflow_state().input_mode;

  // Tested before any mode is looked at, so a reset also works while a question is open.
  if (key == "ctrl+r" || key == "meta+r") {
    event.prevent_default();
    event.stop();
    co_await abort_process();
    co_return;
  }
  // In PICKER mode the key falls through to the picker branch below and is judged like any other
  // key there.
  if (key == "f2" && mode != InputMode::PICKER) {
    event.prevent_default();
    co_await paste_clipboard();
    co_return;
  }
  if (key == "up" && mode == InputMode::WAITING_FOR_GOAL && area_.text().empty()) {
    event.prevent_default();
    std::string last = load_last_goal();
    if (!last.empty()) {
      InputText box = InputText::at_end(last);
      show(box);
      model_.box_cleared();
    }
    co_return;
  }
  if ((key == "up" || key == "down") && mode == InputMode::COMMAND) {
    InputText box = box_of(area_);
    bool took = key == "up" ? model_.history_up(box) : model_.history_down(box);
    // When the history has nothing to give, the key keeps its default and can still move the
    // cursor in the text area.
    if (took) {
      show(box);
      event.prevent_default();
      event.stop();
      co_return;
    }
  }
  if (mode == InputMode::PICKER) {
    handle_picker(event);
    co_return;
  }
  if (is_editing_key(key)) {
    // The default is not prevented: the model tidies its sessions against the text as it stands,
    // then the text area carries out the edit.
    model_.before_editing_key(box_of(area_), mode);
    co_return;
  }
  if (key == "tab" || key == "shift+tab") {
    InputText box = box_of(area_);
    if (model_.complete(box, mode, key == "shift+tab", get_project_state().project_files)) {
      show(box);
      event.prevent_default();
      event.stop();
    }
    co_return;
  }
  if (key == "enter") {
    handle_enter(event);
    co_return;
  }
  if (is_submit_key(key)) handle_ctrl_enter(event);
}

void PromptEditor::on_paste(tui::PasteEvent& event) {
  // Preventing the default keeps the paste out of the box, so pasted text can never answer a
  // question.
  if (get_workflow_state().input_mode == InputMode::PICKER) {
    event.prevent_default();
    tell_ignored(tui::Choice::Ignored::kPasted);
    return;
  }
  if (event.cut_bytes() > 0) {
    cout("\nThe paste was too large: its first " + grouped(event.text().size()) +
             " bytes were kept, the other " + grouped(event.cut_bytes()) + " left out.",
         "yellow");
  }
  // Only a folded paste is taken over; a short one keeps its default and is inserted in full by
  // the text area.
  if (std::optional<std::string> marker = model_.pastes.fold(event.text())) {
    event.prevent_default();
    area_.insert(*marker);
  }
}

aio::Awaitable<void> PromptEditor::paste_clipboard() {
  std::string text;
  try {
    text = co_await clipboard_();
  } catch (const ClipboardUnavailable&) {
    cout("\nClipboard functionality is not available.", "yellow");
    co_return;
  }
  if (text.empty()) co_return;
  // The clipboard's text is a paste at the end of the box: cut at the paste limit (on a character's
  // start), cleaned as input and folded when long, so that it is never read as keys or commands.
  if (text.size() > tui::KeyDecoder::kMaxPaste) {
    std::size_t kept = tui::KeyDecoder::kMaxPaste;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts one
    // byte before the limit, the byte at the limit is a continuation, so kept drops by one and the
    // whole character is left out. Reading text[kept] is in range because the text is longer than
    // the limit.
    while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80)
      --kept;
    text.resize(kept);
    cout("\nThe clipboard text was too large: its first " + grouped(kept) +
             " bytes were kept, the rest left out.",
         "yellow");
  }
  // The cursor moves first because a marker or the full text goes in where it stands.
  area_.set_cursor({std::size_t(-1), std::size_t(-1)});
  tui::PasteEvent paste(text::clean_input(text));
  // The mode is read again in here, after the wait for the clipboard, so a question that opened in
  // the meantime refuses the text.
  on_paste(paste);
  // This event was made here and no one else will handle it, so its default has to be carried out
  // by hand unless on_paste folded or refused the text.
  if (!paste.default_prevented()) area_.handle_paste(paste);
}

// Enter is taken over only when something was sent or dispatched. The early returns leave its
// default in place, so the key keeps its normal effect in the text area.
void PromptEditor::handle_enter(tui::KeyEvent& event) {
  std::string input = model_.pastes.restore(area_.text());
  std::string stripped = strip(input);
  InputMode mode = get_workflow_state().input_mode;
  if (mode == InputMode::CHAT) {
    if (chat::is_chat_command(lower(first_word(stripped))) && submit(stripped)) {
      clear_box();
      event.prevent_default();
    }
    return;
  }
  if (mode != InputMode::COMMAND || stripped.empty()) return;
  // A command reads its first line, as with the submit keys; the dispatcher says what it left out.
  const std::vector<std::string> lines = split_lines(stripped);
  // The text is not empty here, so there is a first line. Stripping it again removes blanks or a
  // carriage return left in front of the line feed.
  std::optional<ParsedCommand> parsed = parse_command(strip(lines.front()));
  if (!parsed) return;
  std::string command = lower(parsed->command);
  if (!command_handlers::is_single_line_command(command)) return;
  if (command_handlers::dispatch_command(
          command,
          {.lines = lines, .params = parsed->params, .quotes_closed = parsed->quotes_closed})) {
    // The history gets the text with its pastes restored: clearing the box forgets them, and a
    // bare marker could not be resolved on recall.
    model_.history.append(stripped);
    clear_box();
    event.prevent_default();
  }
}

void PromptEditor::handle_ctrl_enter(tui::KeyEvent& event) {
  std::string input = strip(model_.pastes.restore(area_.text()));
  WorkflowState& workflow = get_workflow_state();
  switch (workflow.input_mode) {
    case InputMode::COMMAND: {
      if (input.empty()) return;
      std::vector<std::string> lines = split_lines(input);
      std::optional<ParsedCommand> parsed = parse_command(strip(lines.front()));
      // Unlike Enter, a submit key reports an unknown command; the text stays in the box so it can
      // be corrected.
      if (!parsed || !command_handlers::is_valid_command(lower(parsed->command))) {
        cout("\nCommand not recognised. Type '/help' for a list of commands.", "red");
        event.prevent_default();
        return;
      }
      if (command_handlers::dispatch_command(
              lower(parsed->command),
              {.lines = lines, .params = parsed->params, .quotes_closed = parsed->quotes_closed})) {
        model_.history.append(input);
        clear_box();
        event.prevent_default();
      }
      return;
    }
    case InputMode::WAITING_FOR_TEXT:
    case InputMode::WAITING_FOR_GOAL:
      // An empty box is sent as an empty answer here, while COMMAND mode ignores it. After a
      // successful send the mode returns to COMMAND, whereas CHAT stays as it is for the next
      // message.
      if (submit(input)) {
        clear_box();
        workflow.input_mode = InputMode::COMMAND;
        event.prevent_default();
      }
      return;
    case InputMode::CHAT:
      if (submit(input)) {
        clear_box();
        event.prevent_default();
      }
      return;
    case InputMode::PICKER:
    case InputMode::MULTI_LINE:
      return;
  }
}

void PromptEditor::handle_picker(tui::KeyEvent& event) {
  const tui::Choice choice(app_.picker_keys.value_or(std::vector<std::string>{}),
                           app_.picker_asked_at);
  if (app_.picker_keys) {
    const tui::Choice::Verdict verdict = choice.judge(event);
    if (verdict.key) {
      submit(*verdict.key);
      get_workflow_state().input_mode = InputMode::COMMAND;
    } else if (verdict.ignored) {
      tell_ignored(*verdict.ignored);
    }
  }
  // Runs whatever the verdict was, so a key that answers nothing leaves no text behind in the box.
  clear_box();
  event.prevent_default();
}

void PromptEditor::tell_ignored(tui::Choice::Ignored kind) {
  // The time a question was asked serves as its identity: a different time means a new question,
  // and the kinds already told are forgotten.
  if (ignored_for_ != app_.picker_asked_at) {
    ignored_for_ = app_.picker_asked_at;
    ignored_told_ = 0;
  }
  // One bit for each kind: an enumerator of value 2 uses bit 4, so telling one kind does not
  // silence the others.
  const unsigned bit = 1u << static_cast<unsigned>(kind);
  if (ignored_told_ & bit) return;
  ignored_told_ |= bit;
  switch (kind) {
    case tui::Choice::Ignored::kPasted:
      cout("\nIgnored pasted text: a question takes only a key pressed on its own.", "yellow");
      return;
    case tui::Choice::Ignored::kTogether:
      cout("\nIgnored keys that came together: a question takes only a key pressed on its own.",
           "yellow");
      return;
    case tui::Choice::Ignored::kEarly:
      cout(
          "\nIgnored a key pressed before the question had shown for half a second: press it "
          "again to answer.",
          "yellow");
      return;
  }
}

}  // namespace vilmep
