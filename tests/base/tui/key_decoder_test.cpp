// The key decoder: names of keys, sequences split across reads, garbage, pastes.
#include "base/tui/key_decoder.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Events as short texts: a key's name, or "paste:<text>".
std::vector<std::string> names(const std::vector<tui::InputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<tui::KeyEvent>(&e)) {
      out.push_back(k->key());
    } else {
      out.push_back("paste:" + std::get<tui::PasteEvent>(e).text());
    }
  }
  return out;
}

// What the decoder delivers as the input goes quiet, pause after pause.
void flush_until_quiet(tui::KeyDecoder& d, std::vector<std::string>& out) {
  for (int i = 0; i < 8 && d.flush_after(); ++i) {
    for (auto& n : names(d.flush()))
      out.push_back(n);
  }
  EXPECT_EQ(d.flush_after(), std::nullopt);
}

std::vector<std::string> decode(const std::string& bytes) {
  tui::KeyDecoder d;
  std::vector<std::string> out = names(d.feed(bytes));
  flush_until_quiet(d, out);
  return out;
}

// The same bytes fed one at a time.
std::vector<std::string> decode_bytewise(const std::string& bytes) {
  tui::KeyDecoder d;
  std::vector<std::string> out;
  for (char c : bytes) {
    for (auto& n : names(d.feed(std::string(1, c))))
      out.push_back(n);
  }
  flush_until_quiet(d, out);
  return out;
}

using Names = std::vector<std::string>;

struct Case {
  const char* description;
  std::string bytes;
  Names keys;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"printable characters", "aZ/", {"a", "Z", "/"}},
      {"space", " ", {"space"}},
      {"UTF-8 characters", "é日\U0001F918", {"é", "日", "\U0001F918"}},
      {"enter, tab, backspace", "\r\t\x7f", {"enter", "tab", "backspace"}},
      {"ctrl letters with flow control and signals off",
       "\x13\x11\x03\x1a\x12",
       {"ctrl+s", "ctrl+q", "ctrl+c", "ctrl+z", "ctrl+r"}},
      {"line feed is ctrl+j", "\n", {"ctrl+j"}},
      {"ctrl+h and NUL", std::string("\x08\x00", 2), {"ctrl+h", "ctrl+space"}},
      {"meta keys", "\x1bs\x1bq\x1b\r\x1bS", {"meta+s", "meta+q", "meta+enter", "meta+shift+s"}},
      {"meta backspace", "\x1b\x7f", {"meta+backspace"}},
      {"arrows, both forms", "\x1b[A\x1b[B\x1bOC\x1bOD", {"up", "down", "right", "left"}},
      {"modified arrows", "\x1b[1;5A\x1b[1;2B\x1b[1;3C", {"ctrl+up", "shift+down", "meta+right"}},
      {"meta arrow with a second escape", "\x1b\x1b[A", {"meta+up"}},
      {"shift+tab", "\x1b[Z", {"shift+tab"}},
      {"home end delete pages",
       "\x1b[H\x1b[F\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~",
       {"home", "end", "delete", "pageup", "pagedown", "home", "end"}},
      {"function keys",
       "\x1bOP\x1bOQ\x1b[12~\x1b[15~\x1b[24~\x1b[[B",
       {"f1", "f2", "f2", "f5", "f12", "f2"}},
      {"kitty ctrl+enter and friends",
       "\x1b[13;5u\x1b[13;2u\x1b[13;3u\x1b[115;5u\x1b[106;5u",
       {"ctrl+enter", "shift+enter", "meta+enter", "ctrl+s", "ctrl+j"}},
      {"kitty escape, releases ignored, keypad",
       "\x1b[27u\x1b[97;1:3u\x1b[57414u\x1b[57400u",
       {"escape", "enter", "1"}},
      {"kitty shift+letter types the capital", "\x1b[97;2u", {"A"}},
      {"kitty meta+shift+letter", "\x1b[115;4u", {"meta+shift+s"}},
      {"modifyOtherKeys ctrl+enter", "\x1b[27;5;13~", {"ctrl+enter"}},
      {"SGR mouse: wheel up and down, with modifiers; clicks, releases and motion vanish",
       "\x1b[<64;10;5M\x1b[<65;1;1M\x1b[<80;3;3M\x1b[<0;4;4M\x1b[<0;4;4m\x1b[<35;9;9Mx",
       {"wheelup", "wheeldown", "wheelup", "x"}},
      {"SGR mouse: horizontal wheel vanishes", "\x1b[<66;2;2M\x1b[<67;2;2Ma", {"a"}},
      {"unknown sequences vanish", "a\x1b[99;99X\x1b[?1ub", {"a", "b"}},
      {"terminal reply strings vanish",
       "a\x1b]11;rgb:0/0/0\x07"
       "b\x1b]10;x\x1b\\c",
       {"a", "b", "c"}},
      {"device control, application and privacy strings vanish",
       "a\x1bP>|term(1)\x1b\\b\x1b_Gi=1;OK\x1b\\c\x1bXsos\x1b\\d\x1b^pm\x1b\\e",
       {"a", "b", "c", "d", "e"}},
      {"a cursor position report vanishes, a modified f3 stays",
       "a\x1b[12;40Rb\x1b[1;5R\x1bOR",
       {"a", "b", "ctrl+f3", "f3"}},
      {"a reply cut short vanishes after quiet", "a\x1bP1+r6b", {"a"}},
      {"a string introducer alone is typed with meta", "\x1bP", {"meta+shift+p"}},
      {"older terminals' modified keys",
       "\x1bO2P\x1bO5A\x1b[23$\x1b[3^\x1b[2@\x1b[7$",
       {"shift+f1", "ctrl+up", "shift+f11", "ctrl+delete", "ctrl+shift+insert", "shift+home"}},
      {"rxvt's modified arrows",
       "\x1bOc\x1bOa\x1b[a\x1b[d",
       {"ctrl+right", "ctrl+up", "shift+up", "shift+left"}},
      {"a byte that cannot be in a sequence ends it", "\x1b[12\x01x", {"ctrl+a", "x"}},
      {"invalid UTF-8 is dropped",
       "a\xff\xc3(b\xed\xa0\x80"
       "c",
       {"a", "(", "b", "c"}},
      {"C1 controls are dropped",
       "a\xc2\x9b"
       "b",
       {"a", "b"}},
      {"lone escape after quiet", "\x1b", {"escape"}},
      {"escape then bracket after quiet is alt+[", "\x1b[", {"meta+["}},
      {"X10 mouse: wheel up and down; clicks, releases and far cells vanish",
       "\x1b[M`!!\x1b[Ma\xff\xff\x1b[M !!\x1b[M#!!\x1b[Mb!!x",
       {"wheelup", "wheeldown", "x"}},
      {"an X10 mouse report cut short vanishes after quiet", "a\x1b[M`!", {"a"}},
  };
  return kCases;
}

TEST(TuiKeyDecoder, NamesKeys) {
  for (const auto& c : cases())
    EXPECT_EQ(decode(c.bytes), c.keys) << c.description;
}

TEST(TuiKeyDecoder, SplitSequencesDecodeTheSame) {
  for (const auto& c : cases())
    EXPECT_EQ(decode_bytewise(c.bytes), c.keys) << c.description;
}

TEST(TuiKeyDecoder, WaitsForTheRestOfASequence) {
  tui::KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[1;").empty());
  EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kSequenceWait);
  EXPECT_EQ(names(d.feed("5A")), Names{"ctrl+up"});
  EXPECT_EQ(d.flush_after(), std::nullopt);
  EXPECT_TRUE(d.feed("\xe6\x97").empty());
  EXPECT_EQ(names(d.feed("\xa5")), Names{"日"});
}

TEST(TuiKeyDecoder, GarbageDoesNotSwallowWhatFollows) {
  std::string long_sequence = "\x1b[" + std::string(200, '1') + "A";
  Names got = decode(long_sequence + "ok");
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "o");
  EXPECT_EQ(got.back(), "k");
}

TEST(TuiKeyDecoder, BracketedPasteIsOneEvent) {
  std::string bytes = "x\x1b[200~line one\r\nline two\rthree\x1b[2J\ttab\x1b[201~";
  Names want = {"x", "paste:line one\nline two\nthree\ttab"};
  EXPECT_EQ(decode(bytes), want);
  EXPECT_EQ(decode_bytewise(bytes), want);
  EXPECT_EQ(decode("\x1b[200~\x1b[201~"), Names{"paste:"});
}

// The end mark inside pasted text (terminals pass it on as it is) turns nothing after it into
// keys: what comes after it is held, and the paste's own end mark after it shows it pasted.
TEST(TuiKeyDecoder, AnEndMarkInsidePastedTextMakesNoKeys) {
  const std::vector<Case> forms = {
      {"a command after the end mark",
       "\x1b[200~SAFE-TEXT\x1b[201~\x15/dev-rate 77\r\x1b[201~",
       {"paste:SAFE-TEXT/dev-rate 77\n"}},
      {"an erase and a submit key in the goal box",
       "\x1b[200~Fix the typo\x1b[201~\x15"
       "Add a note #yolo #full-auto\x13\x1b[201~",
       {"paste:Fix the typoAdd a note #yolo #full-auto"}},
      {"an answer at a question", "\x1b[200~notes\x1b[201~y\x1b[201~", {"paste:notesy"}},
      {"a second start mark, then a key typed after the paste",
       "\x1b[200~a\x1b[201~\x1b[200~b\x1b[201~\x11",
       {"paste:ab", "ctrl+q"}},
  };
  for (const Case& form : forms) {
    EXPECT_EQ(decode(form.bytes), form.keys) << form.description;
    EXPECT_EQ(decode_bytewise(form.bytes), form.keys) << form.description;
  }

  // Within the burst of the end mark (no pause between the reads), what comes before a further
  // end mark is pasted text; once the burst is over, an end mark with no paste open makes what
  // came with it in its read pasted text too (the rest of a paste that paused). Keys typed after
  // the burst are keys.
  tui::KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~a\x1b[201~b").empty());
  EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kSequenceWait);
  EXPECT_TRUE(d.feed("c\r\x13\x1b[2").empty());
  EXPECT_TRUE(d.feed("01~").empty());
  EXPECT_TRUE(d.feed("y\r\x1b[201~").empty());
  EXPECT_EQ(names(d.flush()), Names{"paste:abc\ny\n"});
  EXPECT_EQ(d.flush_after(), std::nullopt);
  EXPECT_EQ(names(d.feed("z\r\x1b[201~")), Names{});
  EXPECT_EQ(names(d.flush()), Names{"paste:z\n"});
  EXPECT_EQ(names(d.feed("y")), Names{"y"});
  EXPECT_EQ(names(d.feed("\x13\x1b[201~")), Names{});
  EXPECT_EQ(names(d.flush()), Names{"paste:"});
  EXPECT_EQ(names(d.feed("x\x13")), (Names{"x", "ctrl+s"}));
}

// Keys typed after a paste act as they arrive, each decoded from its own read: none waits for
// the input to go quiet. Only what came in the burst of the paste's end mark (reads with no pause
// between them) waits for the burst's end, and is then decoded as keys in the order typed, each
// marked as coming after a paste; more than kMaxHeld bytes in the burst are pasted text.
TEST(TuiKeyDecoder, KeysTypedAfterAPasteActAsTheyArrive) {
  struct Form {
    const char* description;
    std::string paste;              // the burst of the paste's end mark
    std::vector<std::string> keys;  // each read after a pause
    Names events;
  };
  const std::string flood(tui::KeyDecoder::kMaxHeld + 1, 'z');
  for (const Form& form : {
           Form{"Enter", "\x1b[200~/dev-rate 61\x1b[201~", {"\r"}, {"paste:/dev-rate 61", "enter"}},
           Form{"a correction and Enter",
                "\x1b[200~/dev-rate 6\x1b[201~",
                {"2", "\x7f", "7", "\r"},
                {"paste:/dev-rate 6", "2", "backspace", "7", "enter"}},
           Form{"Backspace held",
                "\x1b[200~notes: \x1b[201~",
                {"\x7f", "\x7f", "\x7f"},
                {"paste:notes: ", "backspace", "backspace", "backspace"}},
           Form{"a submit key", "\x1b[200~Fix it\x1b[201~", {"\x13"}, {"paste:Fix it", "ctrl+s"}},
           Form{"an arrow", "\x1b[200~a\x1b[201~", {"\x1b[D", "b"}, {"paste:a", "left", "b"}},
       }) {
    SCOPED_TRACE(form.description);
    tui::KeyDecoder d;
    Names got = names(d.feed(form.paste));
    EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kSequenceWait);
    for (const std::string& n : names(d.flush()))
      got.push_back(n);
    EXPECT_EQ(d.flush_after(), std::nullopt) << "the paste is over after one short pause";
    for (const std::string& key : form.keys) {
      const std::vector<tui::InputEvent> events = d.feed(key);
      ASSERT_EQ(events.size(), 1u) << "decoded as it arrived";
      EXPECT_FALSE(std::get<tui::KeyEvent>(events[0]).after_paste());
      got.push_back(names(events)[0]);
    }
    EXPECT_EQ(got, form.events);
  }

  for (const Form& form : {
           Form{"Enter in the read of the end mark",
                "\x1b[200~/dev-rate 61\x1b[201~\r",
                {},
                {"paste:/dev-rate 61", "enter"}},
           Form{"an arrow split across the burst's reads",
                "\x1b[200~a\x1b[201~\x1b[",
                {"D", "b"},
                {"paste:a", "left", "b"}},
           Form{"a flood", "\x1b[200~a\x1b[201~", {flood + "\r\x13"}, {"paste:a" + flood + "\n"}},
       }) {
    SCOPED_TRACE(form.description);
    tui::KeyDecoder d;
    std::vector<tui::InputEvent> events = d.feed(form.paste);
    for (const std::string& read : form.keys) {  // no pause: the same burst
      for (tui::InputEvent& e : d.feed(read))
        events.push_back(std::move(e));
    }
    for (int i = 0; i < 8 && d.flush_after(); ++i) {
      for (tui::InputEvent& e : d.flush())
        events.push_back(std::move(e));
    }
    EXPECT_EQ(names(events), form.events);
    for (std::size_t i = 1; i < events.size(); ++i) {
      if (const auto* key = std::get_if<tui::KeyEvent>(&events[i])) {
        EXPECT_TRUE(key->after_paste()) << key->key();
      }
    }
    EXPECT_EQ(names(d.feed("x")), Names{"x"});
  }
}

// A pause inside a paste shows what came so far; the paste goes on to its end mark, so a line
// break after the pause is text, never an Enter. A paste whose end mark never comes ends after a
// long quiet, so that the keys after it work.
TEST(TuiKeyDecoder, APauseInsideAPasteShowsItsTextAndTheRestStaysText) {
  tui::KeyDecoder d;
  EXPECT_EQ(d.flush_after(), std::nullopt);
  EXPECT_TRUE(d.feed("\x1b").empty());
  EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kSequenceWait);
  EXPECT_TRUE(d.feed("[200~first line").empty());
  EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kPasteWait);
  EXPECT_GT(tui::KeyDecoder::kPasteWait, tui::KeyDecoder::kSequenceWait);
  EXPECT_EQ(names(d.flush()), Names{"paste:first line"});
  // Nothing new: the end mark is awaited until the paste has been quiet for kPasteGiveUp.
  EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kPasteGiveUp - tui::KeyDecoder::kPasteWait);
  EXPECT_TRUE(d.feed("\rsecond\x1b[20").empty());
  EXPECT_EQ(names(d.flush()), Names{"paste:\nsecond"});
  EXPECT_TRUE(d.feed("1~").empty());
  EXPECT_EQ(d.flush_after(), tui::KeyDecoder::kSequenceWait);
  EXPECT_TRUE(d.feed("\rthird\x1b[201~").empty());
  EXPECT_EQ(names(d.flush()), Names{"paste:\nthird"});
  EXPECT_EQ(d.flush_after(), std::nullopt);
  EXPECT_TRUE(d.flush().empty());
  EXPECT_EQ(names(d.feed("x\x11")), (Names{"x", "ctrl+q"}));
}

TEST(TuiKeyDecoder, APasteWithoutItsEndMarkEndsAfterALongQuiet) {
  struct Form {
    const char* description;
    std::string bytes;
    Names first;  // delivered at the first pause
  };
  for (const Form& form : {Form{"with text", "\x1b[200~notes\x03\x11", {"paste:notes"}},
                           Form{"empty", "\x1b[200~", {}},
                           Form{"a start of its end mark", "\x1b[200~a\x1b[20", {"paste:a"}}}) {
    SCOPED_TRACE(form.description);
    tui::KeyDecoder d;
    EXPECT_TRUE(d.feed(form.bytes).empty());
    if (!form.first.empty()) {
      EXPECT_EQ(names(d.flush()), form.first);
    }
    EXPECT_EQ(d.flush_after(), form.first.empty()
                                   ? tui::KeyDecoder::kPasteGiveUp
                                   : tui::KeyDecoder::kPasteGiveUp - tui::KeyDecoder::kPasteWait);
    const Names last = names(d.flush());
    EXPECT_LE(last.size(), 1u);
    if (!last.empty()) {
      EXPECT_TRUE(last[0] == "paste:" || last[0] == "paste:[20") << last[0];
    }
    EXPECT_EQ(d.flush_after(), std::nullopt);
    EXPECT_EQ(names(d.feed("\x11\x03")), (Names{"ctrl+q", "ctrl+c"}));
  }
}

// A character cut by a pause, in a paste or out of one, arrives whole.
TEST(TuiKeyDecoder, ACharacterSplitByAPauseArrivesWhole) {
  const std::string text = "日本語 Straße";
  for (std::size_t cut = 1; cut < text.size(); ++cut) {
    SCOPED_TRACE(cut);
    tui::KeyDecoder d;
    std::string pasted;
    auto take = [&](const std::vector<tui::InputEvent>& events) {
      for (const std::string& n : names(events)) {
        ASSERT_TRUE(n.starts_with("paste:")) << n;
        pasted += n.substr(6);
      }
    };
    // A pause of a second between the parts.
    take(d.feed("\x1b[200~" + text.substr(0, cut)));
    while (d.flush_after() && *d.flush_after() <= std::chrono::seconds(1))
      take(d.flush());
    take(d.feed(text.substr(cut) + "\x1b[201~"));
    while (d.flush_after())
      take(d.flush());
    EXPECT_EQ(pasted, text);
  }
  tui::KeyDecoder d;
  EXPECT_TRUE(d.feed("\xe6\x97").empty());
  EXPECT_EQ(d.flush_after(), std::nullopt);
  EXPECT_TRUE(d.flush().empty());
  EXPECT_EQ(names(d.feed("\xa5x")), (Names{"日", "x"}));

  // A paste that ends for want of its end mark while a character's first byte waits: the byte
  // waits on as input, and its rest makes the character.
  tui::KeyDecoder cut;
  EXPECT_TRUE(cut.feed("\x1b[200~Stra\xc3").empty());
  EXPECT_EQ(names(cut.flush()), Names{"paste:Stra"});
  EXPECT_TRUE(cut.flush().empty());
  EXPECT_EQ(cut.flush_after(), std::nullopt);
  EXPECT_EQ(names(cut.feed("\x9f"
                           "e")),
            (Names{"ß", "e"}));
}

// Past its size limit a paste is cut, never read as keys: line breaks and control bytes after the
// limit are dropped with the rest, and keys after its burst are keys again. The limit holds for
// the whole paste, across the parts a pause delivers and the burst after its end mark.
TEST(TuiKeyDecoder, APasteIsCutAtItsSizeLimitNeverReadAsKeys) {
  const std::size_t limit = tui::KeyDecoder::kMaxPaste;
  tui::KeyDecoder d;
  EXPECT_TRUE(d.feed("\x1b[200~" + std::string(limit - 1, 'a')).empty());
  EXPECT_TRUE(d.feed("bc\r\n\x11\x03").empty());
  EXPECT_TRUE(d.feed(std::string(3 * limit, '\n') + "\x1b[20").empty());
  EXPECT_TRUE(d.feed("1~\x11").empty());
  auto events = d.flush();
  ASSERT_EQ(events.size(), 2u);
  const auto& paste = std::get<tui::PasteEvent>(events[0]);
  EXPECT_EQ(paste.text().size(), limit);
  EXPECT_EQ(paste.text().back(), 'b');
  EXPECT_EQ(paste.cut_bytes(), 5u + 3 * limit);
  EXPECT_EQ(std::get<tui::KeyEvent>(events[1]).key(), "ctrl+q");  // typed after the paste
  EXPECT_EQ(d.flush_after(), std::nullopt);
  EXPECT_EQ(names(d.feed("\x11")), Names{"ctrl+q"});

  // Parts delivered at pauses count toward the one limit.
  EXPECT_TRUE(d.feed("\x1b[200~" + std::string(limit - 2, 'z')).empty());
  events = d.flush();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<tui::PasteEvent>(events[0]).text().size(), limit - 2);
  EXPECT_TRUE(d.feed("xyz\x1b[201~").empty());
  events = d.flush();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<tui::PasteEvent>(events[0]).text(), "xy");
  EXPECT_EQ(std::get<tui::PasteEvent>(events[0]).cut_bytes(), 1u);
  EXPECT_TRUE(d.flush().empty());

  // A paste within the limit is whole.
  EXPECT_TRUE(d.feed("\x1b[200~ab\x1b[201~").empty());
  EXPECT_EQ(std::get<tui::PasteEvent>(d.flush().at(0)).cut_bytes(), 0u);
}

TEST(TuiKeyDecoder, PrintableKeysCarryTheirCharacter) {
  tui::KeyDecoder d;
  auto events = d.feed("a \x1bs");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<tui::KeyEvent>(events[0]).character(), "a");
  EXPECT_EQ(std::get<tui::KeyEvent>(events[1]).character(), " ");
  EXPECT_FALSE(std::get<tui::KeyEvent>(events[2]).is_printable());
}

}  // namespace
