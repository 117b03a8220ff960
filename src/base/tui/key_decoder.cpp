#include "base/tui/key_decoder.hpp"

#include <array>
#include <optional>
#include <utility>

#include <utf8proc.h>

#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

namespace tui {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::string_view kX10Mouse = "\x1b[M";  // then button, column and row, one byte each
constexpr std::size_t kMaxCsi = 64;               // longer "sequences" are garbage
constexpr std::size_t kMaxString = 4096;          // longest terminal reply string kept whole

// Modifier bits of our key names.
constexpr unsigned kShift = 1;
constexpr unsigned kMeta = 2;
constexpr unsigned kCtrl = 4;
constexpr unsigned kSuper = 8;

std::string with_mods(std::string_view name, unsigned mods) {
  std::string out;
  if (mods & kCtrl) out += "ctrl+";
  if (mods & kMeta) out += "meta+";
  if (mods & kSuper) out += "super+";
  if (mods & kShift) out += "shift+";
  out += name;
  return out;
}

// The modifier parameter of xterm and kitty sequences: 1 + bits (shift 1, alt 2, ctrl 4,
// super 8, hyper 16, meta 32; lock keys ignored).
unsigned mods_from_param(int p) {
  if (p < 2) return 0;
  int bits = p - 1;
  unsigned mods = 0;
  if (bits & 1) mods |= kShift;
  if (bits & (2 | 32)) mods |= kMeta;
  if (bits & 4) mods |= kCtrl;
  if (bits & 8) mods |= kSuper;
  return mods;
}

std::string utf8(char32_t cp) {
  std::string s;
  text::append_utf8(s, cp);
  return s;
}

bool is_printable_cp(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  return cp <= 0x10FFFF;
}

KeyEvent control_key(unsigned char c, unsigned mods) {
  switch (c) {
    case 0x00:
      return KeyEvent(with_mods("space", mods | kCtrl));
    case 0x09:
      return KeyEvent(with_mods("tab", mods));
    case 0x0D:
      return KeyEvent(with_mods("enter", mods));
    case 0x1B:
      return KeyEvent(with_mods("escape", mods));
    case 0x7F:
      return KeyEvent(with_mods("backspace", mods));
    case 0x1C:
      return KeyEvent(with_mods("\\", mods | kCtrl));
    case 0x1D:
      return KeyEvent(with_mods("]", mods | kCtrl));
    case 0x1E:
      return KeyEvent(with_mods("^", mods | kCtrl));
    case 0x1F:
      return KeyEvent(with_mods("_", mods | kCtrl));
    default:
      return KeyEvent(with_mods(std::string(1, static_cast<char>('a' + c - 1)), mods | kCtrl));
  }
}

// A key named by a code point, as Escape-prefixed keys, kitty's CSI u and modifyOtherKeys give.
std::optional<KeyEvent> key_from_code_point(char32_t cp, unsigned mods) {
  switch (cp) {
    case 8:
    case 127:
      return KeyEvent(with_mods("backspace", mods));
    case 9:
      return KeyEvent(with_mods("tab", mods));
    case 13:
      return KeyEvent(with_mods("enter", mods));
    case 27:
      return KeyEvent(with_mods("escape", mods));
    case 32:
      if (mods == 0) return KeyEvent("space", " ");
      return KeyEvent(with_mods("space", mods));
    default:
      break;
  }
  if (cp < 0x20) return control_key(static_cast<unsigned char>(cp), mods);
  if (!is_printable_cp(cp)) return std::nullopt;
  if ((mods & ~kShift) == 0) {
    char32_t typed = cp;
    if (mods & kShift)
      typed = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
    std::string s = utf8(typed);
    return KeyEvent(s, s);
  }
  auto lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  if (lower != cp) mods |= kShift;
  return KeyEvent(with_mods(utf8(lower), mods));
}

std::optional<std::string_view> tilde_key(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pageup";
    case 6:
      return "pagedown";
    default:
      break;
  }
  static constexpr std::array<std::pair<int, std::string_view>, 20> kFunctionKeys = {{
      {11, "f1"},  {12, "f2"},  {13, "f3"},  {14, "f4"},  {15, "f5"},  {17, "f6"},  {18, "f7"},
      {19, "f8"},  {20, "f9"},  {21, "f10"}, {23, "f11"}, {24, "f12"}, {25, "f13"}, {26, "f14"},
      {28, "f15"}, {29, "f16"}, {31, "f17"}, {32, "f18"}, {33, "f19"}, {34, "f20"},
  }};
  for (const auto& [code, name] : kFunctionKeys) {
    if (code == n) return name;
  }
  return std::nullopt;
}

// Keys named by the final byte of CSI and SS3 sequences.
std::optional<std::string_view> letter_key(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return std::nullopt;
  }
}

// rxvt's arrows with a lower-case final byte: shift (CSI) or ctrl (SS3) held.
std::optional<std::string_view> rxvt_arrow(char final) {
  switch (final) {
    case 'a':
      return "up";
    case 'b':
      return "down";
    case 'c':
      return "right";
    case 'd':
      return "left";
    default:
      return std::nullopt;
  }
}

// The modifiers rxvt puts in the final byte of its tilde keys (ESC [ 3 ^ is ctrl+delete).
std::optional<unsigned> rxvt_tilde_mods(char final) {
  switch (final) {
    case '~':
      return 0;
    case '$':
      return kShift;
    case '^':
      return kCtrl;
    case '@':
      return kCtrl | kShift;
    default:
      return std::nullopt;
  }
}

// The byte after ESC that starts a control string: OSC, DCS, APC, SOS, PM.
bool is_string_introducer(char c) {
  return c == ']' || c == 'P' || c == '_' || c == 'X' || c == '^';
}

// Kitty's private-use codes for keys without a character of their own.
std::optional<KeyEvent> kitty_functional_key(int code, unsigned mods) {
  if (code >= 57376 && code <= 57398) {
    return KeyEvent(with_mods("f" + std::to_string(13 + code - 57376), mods));
  }
  if (code >= 57399 && code <= 57408) return key_from_code_point(U'0' + (code - 57399), mods);
  static constexpr std::array<std::pair<int, std::string_view>, 17> kKeypad = {{
      {57409, "."},
      {57410, "/"},
      {57411, "*"},
      {57412, "-"},
      {57413, "+"},
      {57415, "="},
      {57417, "left"},
      {57418, "right"},
      {57419, "up"},
      {57420, "down"},
      {57421, "pageup"},
      {57422, "pagedown"},
      {57423, "home"},
      {57424, "end"},
      {57425, "insert"},
      {57426, "delete"},
      {57414, "enter"},
  }};
  for (const auto& [c, name] : kKeypad) {
    if (c != code) continue;
    if (name.size() == 1) return key_from_code_point(static_cast<char32_t>(name[0]), mods);
    return KeyEvent(with_mods(name, mods));
  }
  return std::nullopt;  // lock keys, media keys, lone modifiers
}

struct CsiParams {
  std::vector<std::vector<int>> groups;  // ';'-separated groups of ':'-separated numbers
  int get(std::size_t group, std::size_t sub, int fallback) const {
    if (group >= groups.size() || sub >= groups[group].size() || groups[group][sub] < 0) {
      return fallback;
    }
    return groups[group][sub];
  }
};

CsiParams parse_params(std::string_view s) {
  CsiParams p;
  p.groups.emplace_back();
  int value = -1;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      if (value > 0x10FFFF) value = 0x10FFFF;
    } else if (c == ':' || c == ';') {
      p.groups.back().push_back(value);
      value = -1;
      if (c == ';') p.groups.emplace_back();
    }
  }
  p.groups.back().push_back(value);
  return p;
}

// The code point of the UTF-8 character at `pos`: its length, 0 when more bytes are needed,
// -1 when the bytes are not UTF-8.
int utf8_length_at(std::string_view s, std::size_t pos, char32_t& cp) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  int len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  for (int i = 1; i < len; ++i) {
    if (pos + i >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
    // Reject overlong forms, surrogates and values past U+10FFFF as soon as they show.
    if (i == 1) {
      if (b0 == 0xE0 && b < 0xA0) return -1;
      if (b0 == 0xED && b > 0x9F) return -1;
      if (b0 == 0xF0 && b < 0x90) return -1;
      if (b0 == 0xF4 && b > 0x8F) return -1;
    }
  }
  if (cp < min) return -1;
  return len;
}

// How much of `s` is whole characters: all of it but a character's first bytes at its end, which
// wait for the rest.
std::size_t whole_characters(std::string_view s) {
  const std::size_t from = s.size() < 3 ? 0 : s.size() - 3;
  for (std::size_t i = s.size(); i > from; --i) {
    const auto b = static_cast<unsigned char>(s[i - 1]);
    if ((b & 0xC0) == 0x80) continue;
    char32_t cp = 0;
    if (b >= 0xC0 && utf8_length_at(s, i - 1, cp) == 0) return i - 1;
    break;
  }
  return s.size();
}

void emit(std::vector<InputEvent>& out, std::optional<KeyEvent> key) {
  if (key) out.emplace_back(std::move(*key));
}

// A mouse report's button code: the vertical wheel becomes "wheelup" / "wheeldown"; buttons,
// motion and the horizontal wheel give nothing.
void emit_wheel(std::vector<InputEvent>& out, int button) {
  if (button < 0 || (button & 64) == 0 || (button & 128) != 0) return;
  if ((button & 3) == 0) out.emplace_back(KeyEvent("wheelup"));
  if ((button & 3) == 1) out.emplace_back(KeyEvent("wheeldown"));
}

}  // namespace

std::vector<InputEvent> KeyDecoder::feed(std::string_view bytes) {
  // An end mark when no paste is open: the rest of a paste that paused longer than its burst, whose
  // own end mark came before. What came with it in this read is pasted text.
  if (paste_state_ == PasteState::kNone) {
    const std::size_t end = bytes.find(kPasteEnd);
    const bool stray = end != std::string_view::npos &&
                       bytes.substr(0, end).find(kPasteStart) == std::string_view::npos;
    if (stray) pending_.append(kPasteStart);
  }
  pending_.append(bytes);
  paste_paused_ = false;
  std::vector<InputEvent> out;
  run(out);
  return out;
}

std::optional<std::chrono::milliseconds> KeyDecoder::flush_after() const noexcept {
  switch (paste_state_) {
    case PasteState::kOpen:
      if (paste_waiting()) return kPasteWait;
      return paste_paused_ ? kPasteGiveUp - kPasteWait : kPasteGiveUp;
    case PasteState::kTail:
      return kSequenceWait;
    case PasteState::kNone:
      break;
  }
  if (whole_characters(pending_) > 0) return kSequenceWait;
  return std::nullopt;
}

std::vector<InputEvent> KeyDecoder::flush() {
  std::vector<InputEvent> out;
  if (paste_state_ == PasteState::kOpen) {
    if (paste_waiting()) {
      // A pause inside the paste: what came so far is shown as text, and the paste goes on (a
      // start of its end mark stays pending until the rest comes).
      deliver_paste(out, false);
      paste_paused_ = true;
      return out;
    }
    // No end mark after a long quiet: the paste ends with what it holds, but the first bytes of a
    // character at its end, which wait as input for their rest.
    collect_paste(pending_);
    pending_ = paste_.substr(whole_characters(paste_));
    paste_.resize(paste_.size() - pending_.size());
    deliver_paste(out, true);
    paste_state_ = PasteState::kNone;
    return out;
  }
  if (paste_state_ == PasteState::kTail) {
    // The burst that brought the end mark is over: so is the paste, and the bytes held since its
    // last end mark were typed (unless there were too many).
    if (std::exchange(held_pasted_, false)) collect_paste(std::exchange(held_, {}));
    deliver_paste(out, true);
    paste_state_ = PasteState::kNone;
    pending_.insert(0, std::exchange(held_, {}));
    const std::size_t from = out.size();
    run(out);
    for (std::size_t i = from; i < out.size(); ++i) {
      if (auto* key = std::get_if<KeyEvent>(&out[i])) key->set_after_paste();
    }
    return out;
  }
  while (!pending_.empty()) {
    run(out);
    if (whole_characters(pending_) == 0 || paste_state_ != PasteState::kNone) break;
    // What waits is an unfinished sequence that will not be finished: an Escape key press (with
    // whatever followed it typed on its own), "[" or a string introducer typed with meta, or a
    // terminal reply or mouse report cut short.
    if (pending_ == "\x1b[") {  // Escape and "[" with nothing after them: alt+[
      emit(out, key_from_code_point(U'[', kMeta));
      pending_.clear();
      break;
    }
    if (pending_.starts_with(kX10Mouse)) {  // a mouse report cut short
      pending_.clear();
      break;
    }
    if (pending_.size() >= 2 && pending_[0] == kEsc && is_string_introducer(pending_[1])) {
      if (pending_.size() == 2) {
        auto introducer = static_cast<unsigned char>(pending_[1]);
        emit(out, key_from_code_point(introducer, kMeta));
      }
      pending_.clear();
      break;
    }
    if (pending_[0] == kEsc) out.emplace_back(KeyEvent("escape"));
    pending_.erase(0, 1);
  }
  return out;
}

void KeyDecoder::run(std::vector<InputEvent>& out) {
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    Step step = Step::kDone;
    switch (paste_state_) {
      case PasteState::kOpen:
        step = decode_paste(pos);
        break;
      case PasteState::kTail:
        hold(pos);
        pos = pending_.size();
        step = Step::kNeedMore;
        break;
      case PasteState::kNone:
        step = decode_one(out, pos);
        break;
    }
    if (step == Step::kNeedMore) break;
  }
  pending_.erase(0, pos);
}

KeyDecoder::Step KeyDecoder::decode_one(std::vector<InputEvent>& out, std::size_t& pos) {
  auto c = static_cast<unsigned char>(pending_[pos]);
  if (c == kEsc) return decode_escape(out, pos);
  if (c < 0x20 || c == 0x7F) {
    out.emplace_back(control_key(c, 0));
    ++pos;
    return Step::kDone;
  }
  if (c < 0x80) {
    emit(out, key_from_code_point(c, 0));
    ++pos;
    return Step::kDone;
  }
  char32_t cp = 0;
  int len = utf8_length_at(pending_, pos, cp);
  if (len == 0) return Step::kNeedMore;
  if (len < 0) {
    ++pos;  // not UTF-8: dropped
    return Step::kDone;
  }
  emit(out, key_from_code_point(cp, 0));
  pos += static_cast<std::size_t>(len);
  return Step::kDone;
}

KeyDecoder::Step KeyDecoder::decode_escape(std::vector<InputEvent>& out, std::size_t& pos) {
  std::string_view s = pending_;
  if (pos + 1 >= s.size()) return Step::kNeedMore;
  char next = s[pos + 1];
  if (next == kEsc) {
    // Escape before an escape sequence: the sequence's key with meta (alt+arrow in some
    // terminals). Escape before anything else is an Escape key press on its own.
    if (pos + 2 >= s.size()) return Step::kNeedMore;
    if (s[pos + 2] == '[') return decode_csi(out, pos, pos + 1, kMeta);
    if (s[pos + 2] == 'O') return decode_ss3(out, pos, pos + 1, kMeta);
    out.emplace_back(KeyEvent("escape"));
    ++pos;
    return Step::kDone;
  }
  if (next == '[') return decode_csi(out, pos, pos, 0);
  if (next == 'O') return decode_ss3(out, pos, pos, 0);
  if (is_string_introducer(next)) return skip_string(pos);
  // Escape followed by a key: that key with meta.
  auto c = static_cast<unsigned char>(next);
  if (c < 0x20 || c == 0x7F) {
    out.emplace_back(control_key(c, kMeta));
    pos += 2;
    return Step::kDone;
  }
  char32_t cp = c;
  int len = 1;
  if (c >= 0x80) {
    len = utf8_length_at(s, pos + 1, cp);
    if (len == 0) return Step::kNeedMore;
    if (len < 0) {
      out.emplace_back(KeyEvent("escape"));
      pos += 1;
      return Step::kDone;
    }
  }
  emit(out, key_from_code_point(cp, kMeta));
  pos += 1 + static_cast<std::size_t>(len);
  return Step::kDone;
}

// `start` is where the ESC of the sequence proper stands (after an extra Escape, if any).
KeyDecoder::Step KeyDecoder::decode_csi(std::vector<InputEvent>& out, std::size_t& pos,
                                        std::size_t start, unsigned extra) {
  std::string_view s = pending_;
  std::size_t i = start + 2;
  if (i < s.size() && s[i] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
    if (i + 1 >= s.size()) return Step::kNeedMore;
    char k = s[i + 1];
    if (k >= 'A' && k <= 'E')
      out.emplace_back(KeyEvent(with_mods("f" + std::to_string(k - 'A' + 1), extra)));
    pos = i + 2;
    return Step::kDone;
  }
  if (i < s.size() && s[i] == 'M') {  // an X10 mouse report: three bytes of 32 + value follow
    if (i + 3 >= s.size()) return Step::kNeedMore;
    emit_wheel(out, static_cast<unsigned char>(s[i + 1]) - 32);
    pos = i + 4;
    return Step::kDone;
  }
  bool digits_only = true;
  for (; i < s.size(); ++i) {
    auto u = static_cast<unsigned char>(s[i]);
    if (i - start > kMaxCsi) {
      pos = i;  // garbage: dropped
      return Step::kDone;
    }
    // rxvt ends shifted keys with '$' (ESC [ 2 3 $), elsewhere an intermediate byte.
    bool rxvt_shift = u == '$' && digits_only && i > start + 2;
    if (u >= 0x20 && u <= 0x3F && !rxvt_shift) {
      digits_only = digits_only && u >= '0' && u <= '9';
      continue;
    }
    if ((u >= 0x40 && u <= 0x7E) || rxvt_shift) {
      handle_csi(out, s.substr(start + 2, i - start - 2), static_cast<char>(u), extra);
      pos = i + 1;
      return Step::kDone;
    }
    pos = i;  // a byte that cannot be in a sequence: drop the sequence, keep the byte
    return Step::kDone;
  }
  return Step::kNeedMore;
}

// SS3: ESC O, an optional modifier parameter (ESC O 2 P is shift+f1 in older terminals), a final
// byte.
KeyDecoder::Step KeyDecoder::decode_ss3(std::vector<InputEvent>& out, std::size_t& pos,
                                        std::size_t start, unsigned extra) {
  std::string_view s = pending_;
  std::size_t i = start + 2;
  int param = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 5) {
    param = param * 10 + (s[i] - '0');
    ++i;
  }
  if (i >= s.size()) return Step::kNeedMore;
  char final = s[i];
  auto u = static_cast<unsigned char>(final);
  if (u < 0x40 || u > 0x7E) {
    if (i == start + 2) {
      emit(out, key_from_code_point(U'O', kMeta));  // meta+shift+o, then the byte on its own
      pos = start + 2;
    } else {
      pos = i;  // a cut sequence: dropped
    }
    return Step::kDone;
  }
  unsigned mods = mods_from_param(param) | extra;
  if (auto name = letter_key(final)) {
    out.emplace_back(KeyEvent(with_mods(*name, mods)));
  } else if (auto rxvt = rxvt_arrow(final)) {
    out.emplace_back(KeyEvent(with_mods(*rxvt, mods | kCtrl)));  // rxvt's ctrl+arrows
  } else if (final == 'M') {
    out.emplace_back(KeyEvent(with_mods("enter", mods)));
  }
  pos = i + 1;
  return Step::kDone;
}

// A control string (a terminal's reply: ESC ] OSC, ESC P DCS, ESC _ APC, ESC X SOS, ESC ^ PM):
// skipped up to its end, ESC \, or BEL, which also ends an OSC.
KeyDecoder::Step KeyDecoder::skip_string(std::size_t& pos) {
  std::string_view s = pending_;
  bool bel_ends = s[pos + 1] == ']';
  for (std::size_t i = pos + 2; i < s.size(); ++i) {
    if (s[i] == '\x07' && bel_ends) {
      pos = i + 1;
      return Step::kDone;
    }
    if (s[i] == kEsc) {
      if (i + 1 >= s.size()) return Step::kNeedMore;
      pos = s[i + 1] == '\\' ? i + 2 : i;
      return Step::kDone;
    }
  }
  if (s.size() - pos > kMaxString) {
    pos = s.size();
    return Step::kDone;
  }
  return Step::kNeedMore;
}

void KeyDecoder::handle_csi(std::vector<InputEvent>& out, std::string_view params, char final,
                            unsigned extra) {
  // SGR mouse reports: the wheel becomes "wheelup" / "wheeldown"; buttons and motion are dropped.
  if (!params.empty() && params[0] == '<') {
    if (final != 'M') return;
    emit_wheel(out, parse_params(params.substr(1)).get(0, 0, -1));
    return;
  }
  // Other private sequences (kitty's flag reply "?...u") are replies we did not ask for: dropped.
  if (!params.empty() &&
      (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) {
    return;
  }
  CsiParams p = parse_params(params);
  unsigned mods = mods_from_param(p.get(1, 0, 1)) | extra;
  if (auto rxvt = rxvt_tilde_mods(final)) {
    int n = p.get(0, 0, 0);
    if (final == '~' && n == 200) {
      paste_state_ = PasteState::kOpen;
      paste_.clear();
      paste_delivered_ = 0;
      paste_any_ = false;
      paste_cut_ = 0;
      return;
    }
    if (final == '~' && n == 27) {  // xterm modifyOtherKeys: CSI 27 ; modifiers ; code ~
      emit(out, key_from_code_point(static_cast<char32_t>(p.get(2, 0, 0)), mods));
      return;
    }
    if (auto name = tilde_key(n)) out.emplace_back(KeyEvent(with_mods(*name, mods | *rxvt)));
    return;
  }
  switch (final) {
    case 'Z':
      out.emplace_back(KeyEvent(with_mods("tab", mods | kShift)));
      return;
    case 'u': {
      if (p.get(1, 1, 1) == 3) return;  // a key release
      int code = p.get(0, 0, 0);
      if (code >= 57344) {
        emit(out, kitty_functional_key(code, mods));
        return;
      }
      emit(out, key_from_code_point(static_cast<char32_t>(code), mods));
      return;
    }
    case 'R':
      // A cursor position report (CSI row ; column R) shares its form with a modified F3
      // (CSI 1 ; modifiers R): only row 1 can be the key.
      if (p.groups.size() >= 2 && p.get(0, 0, 1) != 1) return;
      out.emplace_back(KeyEvent(with_mods("f3", mods)));
      return;
    default:
      if (auto name = letter_key(final)) {
        out.emplace_back(KeyEvent(with_mods(*name, mods)));
      } else if (auto rxvt_name = rxvt_arrow(final); rxvt_name && params.empty()) {
        out.emplace_back(KeyEvent(with_mods(*rxvt_name, mods | kShift)));  // rxvt's shift+arrows
      }
      return;
  }
}

bool KeyDecoder::paste_waiting() const noexcept {
  return paste_cut_ > 0 || whole_characters(paste_) > 0;
}

// Delivers what the paste collected since its last delivery (but a cut character, unless
// `whole`), cleaned as input, with the bytes cut past kMaxPaste counted. A paste that delivered
// nothing before is delivered at its end even when empty.
void KeyDecoder::deliver_paste(std::vector<InputEvent>& out, bool whole) {
  const std::size_t ready = whole ? paste_.size() : whole_characters(paste_);
  if (ready == 0 && paste_cut_ == 0 && paste_any_) return;
  paste_delivered_ += ready;
  paste_any_ = true;
  out.emplace_back(PasteEvent(text::clean_input(std::string_view(paste_).substr(0, ready)),
                              std::exchange(paste_cut_, 0)));
  paste_.erase(0, ready);
}

// Adds `bytes` to the paste: what fits under kMaxPaste (for the whole paste, across its
// deliveries) is kept, the rest only counted.
void KeyDecoder::collect_paste(std::string_view bytes) {
  const std::size_t used = paste_delivered_ + paste_.size();
  const std::size_t kept = std::min(bytes.size(), used < kMaxPaste ? kMaxPaste - used : 0);
  paste_.append(bytes.substr(0, kept));
  paste_cut_ += bytes.size() - kept;
}

void KeyDecoder::hold(std::size_t pos) {
  // Searched from where an end mark split across reads may begin.
  std::size_t from = held_.size() < kPasteEnd.size() ? 0 : held_.size() - (kPasteEnd.size() - 1);
  held_.append(pending_, pos);
  for (std::size_t end = held_.find(kPasteEnd, from); end != std::string::npos;
       end = held_.find(kPasteEnd)) {
    // A further end mark: what came before it was pasted, and it starts the hold anew.
    collect_paste(std::string_view(held_).substr(0, end));
    held_.erase(0, end + kPasteEnd.size());
    held_pasted_ = false;
  }
  // More than anyone types without a pause: pasted text up to the quiet, but for a start of an end
  // mark at its end.
  if (held_pasted_ || held_.size() > kMaxHeld) {
    held_pasted_ = true;
    const std::size_t keep = std::min(held_.size(), kPasteEnd.size() - 1);
    collect_paste(std::string_view(held_).substr(0, held_.size() - keep));
    held_.erase(0, held_.size() - keep);
  }
}

KeyDecoder::Step KeyDecoder::decode_paste(std::size_t& pos) {
  const std::size_t end = pending_.find(kPasteEnd, pos);
  if (end != std::string::npos) {
    collect_paste(std::string_view(pending_).substr(pos, end - pos));
    pos = end + kPasteEnd.size();
    paste_state_ = PasteState::kTail;  // what follows it is held until its burst is over
    held_.clear();
    held_pasted_ = false;
    return Step::kDone;
  }
  // Keep back a tail that may be the start of the end mark.
  std::size_t keep = 0;
  for (std::size_t k = std::min(kPasteEnd.size() - 1, pending_.size() - pos); k > 0; --k) {
    if (pending_.compare(pending_.size() - k, k, kPasteEnd, 0, k) == 0) {
      keep = k;
      break;
    }
  }
  const std::size_t take = pending_.size() - pos - keep;
  collect_paste(std::string_view(pending_).substr(pos, take));
  pos += take;
  return Step::kNeedMore;
}

}  // namespace tui
