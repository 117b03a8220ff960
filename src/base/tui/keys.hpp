// Input events: key presses and pastes, as the terminal loop hands them to the application.
//
// Key names:
//   - a printable character is its own name ("a", "A", "é", "/", "日"); it types that character;
//   - "space" (types " "), "enter", "tab", "shift+tab", "escape", "backspace", "delete",
//     "insert", "up", "down", "left", "right", "home", "end", "pageup", "pagedown",
//     "f1" .. "f35"; the mouse wheel is "wheelup" and "wheeldown";
//   - modifiers come first, in the order "ctrl+", "meta+" (the Alt/Option key, or a key sent
//     after Escape), "super+", "shift+": "ctrl+s", "meta+s", "meta+enter", "ctrl+enter",
//     "ctrl+shift+up". With ctrl or meta a letter is named in lower case and shift is spelled
//     out ("meta+shift+s").
//   - Control bytes: "ctrl+a" .. "ctrl+z" (0x09 is "tab", 0x0d "enter", 0x08 "ctrl+h"),
//     "ctrl+j" (line feed), "ctrl+space" (NUL), "ctrl+\\", "ctrl+]", "ctrl+^", "ctrl+_";
//     0x7f is "backspace".
//   - "ctrl+enter" and "shift+enter" need a terminal that reports them (the kitty keyboard
//     protocol or xterm's modifyOtherKeys); elsewhere such presses arrive as "enter".
//
// Handlers may prevent an event's default handling (the text area's own editing) and stop it
// (it then reaches no further handler); see App for the order. A key press carries when its bytes
// reached the program (the terminal loop marks those that were waiting when a question was drawn)
// and how many keys and pastes came in its burst, so that a question can take only a key typed
// alone after it appeared (choice.hpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tui {

class KeyEvent {
 public:
  using Clock = std::chrono::steady_clock;

  // A key press received now.
  explicit KeyEvent(std::string key, std::optional<std::string> character = std::nullopt)
      : key_(std::move(key)), character_(std::move(character)), received_(Clock::now()) {}

  const std::string& key() const noexcept { return key_; }
  // The text the key types ("a", " "), or nothing for keys that type nothing.
  const std::optional<std::string>& character() const noexcept { return character_; }
  bool is_printable() const noexcept { return character_.has_value(); }
  // When the key's bytes reached the program.
  Clock::time_point received() const noexcept { return received_; }
  void set_received(Clock::time_point when) noexcept { received_ = when; }
  // How many input events came in the burst that brought this key (a paste counts as two): 1
  // when it came alone. The terminal loop tells it; a key made otherwise came alone.
  std::size_t burst() const noexcept { return burst_; }
  void set_burst(std::size_t events) noexcept { burst_ = events; }
  // Whether the key came after a paste's end mark in the same burst, held until the burst was
  // over and then taken as typed (key_decoder.hpp): it may still have been pasted.
  bool after_paste() const noexcept { return after_paste_; }
  void set_after_paste() noexcept { after_paste_ = true; }

  void prevent_default() noexcept { default_prevented_ = true; }
  bool default_prevented() const noexcept { return default_prevented_; }
  void stop() noexcept { stopped_ = true; }
  bool stopped() const noexcept { return stopped_; }

 private:
  std::string key_;
  std::optional<std::string> character_;
  Clock::time_point received_;
  std::size_t burst_ = 1;
  bool after_paste_ = false;
  bool default_prevented_ = false;
  bool stopped_ = false;
};

// Text the terminal delivered as one paste (bracketed paste), or part of one (key_decoder.hpp).
// Line breaks are "\n"; control sequences have been removed. A paste larger than the decoder keeps
// is cut: `cut_bytes` says how many bytes of it were dropped (none of them became key presses).
class PasteEvent {
 public:
  explicit PasteEvent(std::string text, std::size_t cut_bytes = 0)
      : text_(std::move(text)), cut_bytes_(cut_bytes) {}

  const std::string& text() const noexcept { return text_; }
  std::size_t cut_bytes() const noexcept { return cut_bytes_; }

  void prevent_default() noexcept { default_prevented_ = true; }
  bool default_prevented() const noexcept { return default_prevented_; }
  void stop() noexcept { stopped_ = true; }
  bool stopped() const noexcept { return stopped_; }

 private:
  std::string text_;
  std::size_t cut_bytes_ = 0;
  bool default_prevented_ = false;
  bool stopped_ = false;
};

using InputEvent = std::variant<KeyEvent, PasteEvent>;

}  // namespace tui
