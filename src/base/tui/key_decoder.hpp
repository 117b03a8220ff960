// KeyDecoder: turns the bytes a terminal sends into key and paste events (names in keys.hpp).
//
//   tui::KeyDecoder d;
//   for (auto& ev : d.feed(bytes)) handle(ev);
//   if (d.wants_flush()) { /* after ~30 ms without input */ for (auto& ev : d.flush()) ... }
//
// Understands UTF-8 text, control bytes, Escape-prefixed keys (meta), CSI and SS3 sequences of
// xterm and the Linux console, the kitty keyboard protocol (CSI ... u), xterm's modifyOtherKeys
// (CSI 27;m;k ~) and bracketed paste (CSI 200~ ... CSI 201~). A sequence split across reads is
// kept until the rest arrives; a lone Escape becomes "escape" only when flush() says the input
// went quiet. Malformed or unknown sequences, stray terminal replies and invalid UTF-8 bytes are
// dropped without disturbing what follows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/tui/keys.hpp"

namespace tui {

class KeyDecoder {
 public:
  // Decodes what can be decoded of the bytes received so far.
  std::vector<InputEvent> feed(std::string_view bytes);
  // Whether bytes wait for the rest of a sequence that may never come (not a paste).
  bool wants_flush() const noexcept { return !in_paste_ && !pending_.empty(); }
  // The input went quiet: ends the waiting bytes (a lone Escape becomes "escape"). A paste in
  // progress keeps waiting for its end.
  std::vector<InputEvent> flush();

 private:
  // How one step of decoding went.
  enum class Step { kDone, kNeedMore };
  Step decode_one(std::vector<InputEvent>& out, std::size_t& pos);
  Step decode_escape(std::vector<InputEvent>& out, std::size_t& pos);
  Step decode_paste(std::vector<InputEvent>& out, std::size_t& pos);
  // A complete CSI sequence: its parameter bytes and final byte; `extra` holds modifiers of an
  // Escape in front of it.
  void handle_csi(std::vector<InputEvent>& out, std::string_view params, char final,
                  unsigned extra);
  void run(std::vector<InputEvent>& out);

  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace tui
