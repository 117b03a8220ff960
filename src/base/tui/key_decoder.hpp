// KeyDecoder: turns the bytes a terminal sends into key and paste events (names in keys.hpp).
//
//   tui::KeyDecoder d;
//   for (auto& ev : d.feed(bytes)) handle(ev);
//   if (auto quiet = d.flush_after()) {
//     /* no input for *quiet: */ for (auto& ev : d.flush()) handle(ev);
//   }
//
// Understands UTF-8 text, control bytes, Escape-prefixed keys (meta), CSI and SS3 sequences of
// xterm, rxvt and the Linux console, the kitty keyboard protocol (CSI ... u), xterm's
// modifyOtherKeys (CSI 27;m;k ~), bracketed paste (CSI 200~ ... CSI 201~) and mouse reports in
// SGR (CSI < b;x;y M) and X10 form (CSI M and three bytes), of which only the wheel gives keys. A
// sequence split across reads is kept until the rest arrives; a lone Escape becomes "escape" only
// when flush() says the input went quiet, and Escape with "[" alone becomes "meta+[". Terminal
// replies (cursor position reports, and the strings that start with ESC P, ESC _, ESC ], ESC X and
// ESC ^ and end with ESC \), malformed or unknown sequences and invalid UTF-8 bytes are dropped
// without disturbing what follows.
//
// A paste is text to its end, whatever it holds. It ends at its end mark, which is looked for as
// long as the input keeps coming; a pause inside it only delivers what came so far, so a line
// break after the pause is text too. A paste whose end mark never comes ends after kPasteGiveUp of
// quiet (its text so far delivered), so that the keys after it (ctrl+q, ctrl+c) work again.
// Terminals pass on an end mark inside pasted text as it is, so the bytes that arrive with an end
// mark are the paste's: in the burst that brought the paste's end mark (input with no pause of
// kSequenceWait), what comes before a further end mark was pasted text and is delivered as the
// paste's; what follows the burst's last end mark is decoded as keys once the burst is over, in
// order, each marked KeyEvent::after_paste. And a read that brings an end mark when no paste is
// open (the rest of a paste that paused for longer than the burst) is pasted text up to that mark.
// Keys typed after the burst are decoded as they arrive. Nothing held is dropped: more than
// kMaxHeld bytes in the burst count as pasted text. A paste keeps at most kMaxPaste bytes: the
// rest up to its end is dropped
// (and counted in an event's cut_bytes), never read as keys, and costs no more than a scan for
// the end mark. A character split across reads is delivered whole, whatever the pause between its
// bytes, in a paste and out of one. Every PasteEvent holds text cleaned as input
// (text::clean_input).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tui/keys.hpp"

namespace tui {

class KeyDecoder {
 public:
  // How long input must pause before an unfinished sequence counts as finished (a lone Escape as
  // the Escape key).
  static constexpr std::chrono::milliseconds kSequenceWait{30};
  // How long input must pause inside a paste before what came so far is delivered.
  static constexpr std::chrono::milliseconds kPasteWait{500};
  // How long input must pause inside a paste, with its text so far delivered, before the paste
  // counts as ended without its end mark.
  static constexpr std::chrono::milliseconds kPasteGiveUp{3000};
  // The most bytes held after a paste's end mark: more in its burst are pasted text.
  static constexpr std::size_t kMaxHeld = std::size_t{64} << 10;
  // The most bytes one paste collects.
  static constexpr std::size_t kMaxPaste = std::size_t{4} << 20;

  // Decodes what can be decoded of the bytes received so far.
  std::vector<InputEvent> feed(std::string_view bytes);
  // How long a pause in the input should last before flush() is called: inside a paste, kPasteWait
  // while it holds undelivered text, else what is left of kPasteGiveUp; after a paste's end mark
  // (its burst), and while bytes wait for the rest of a sequence (not for the rest of a
  // character), kSequenceWait; nothing otherwise.
  std::optional<std::chrono::milliseconds> flush_after() const noexcept;
  // The input went quiet: delivers what waits. Inside a paste, its text so far (the paste goes
  // on), or, when nothing waited, the paste ends; after its end mark, the paste's text not yet
  // delivered, or, when nothing waited, its burst is over and the bytes held since its last end
  // mark are decoded as keys. Otherwise a lone Escape becomes "escape", an
  // Escape-prefixed string introducer or "[" alone becomes its meta key, and a terminal reply or
  // mouse report cut short is dropped; the start of a character waits for its rest.
  std::vector<InputEvent> flush();

 private:
  // How one step of decoding went.
  enum class Step { kDone, kNeedMore };
  Step decode_one(std::vector<InputEvent>& out, std::size_t& pos);
  Step decode_escape(std::vector<InputEvent>& out, std::size_t& pos);
  Step decode_csi(std::vector<InputEvent>& out, std::size_t& pos, std::size_t start,
                  unsigned extra);
  Step decode_ss3(std::vector<InputEvent>& out, std::size_t& pos, std::size_t start,
                  unsigned extra);
  Step skip_string(std::size_t& pos);
  Step decode_paste(std::size_t& pos);
  // A complete CSI sequence: its parameter bytes and final byte; `extra` holds modifiers of an
  // Escape in front of it.
  void handle_csi(std::vector<InputEvent>& out, std::string_view params, char final,
                  unsigned extra);
  void run(std::vector<InputEvent>& out);
  // Delivers the paste's text collected since the last delivery; unless `whole`, a character cut
  // at its end waits for its rest.
  void deliver_paste(std::vector<InputEvent>& out, bool whole);
  // Whether the paste holds text to deliver at a pause (or, after its end mark, an event still
  // owed for an empty paste).
  bool paste_waiting() const noexcept;
  void collect_paste(std::string_view bytes);
  // Holds pending input from `pos` after a paste's end mark: the part before a further end mark
  // goes to the paste.
  void hold(std::size_t pos);

  // Where a paste stands: none, open (its end mark not yet seen), or in the burst after its end
  // mark.
  enum class PasteState { kNone, kOpen, kTail };

  std::string pending_;
  PasteState paste_state_ = PasteState::kNone;
  std::string paste_;                // collected since the last delivery
  std::string held_;                 // after the end mark, not yet known pasted or typed
  bool held_pasted_ = false;         // more than kMaxHeld came: pasted text up to the quiet
  std::size_t paste_delivered_ = 0;  // bytes of the current paste delivered before
  bool paste_any_ = false;           // whether the current paste delivered an event
  std::size_t paste_cut_ = 0;        // bytes dropped past kMaxPaste since the last delivery
  bool paste_paused_ = false;        // a pause delivered the paste's text since the last feed
};

}  // namespace tui
