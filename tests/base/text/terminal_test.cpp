// strip_control_sequences: whole sequences go, text stays, and nothing that can drive a terminal
// survives, whatever the input.
#include "base/text/terminal.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

namespace {

struct TerminalStripCase {
  std::string name;
  std::string input;
  std::string expected;
};

TEST(TextTerminal, RemovesSequencesAndControls) {
  const std::vector<TerminalStripCase> cases = {
      {"colours and CRLF", "\x1b[31mred\x1b[0m\r\n", "red\n"},
      {"private CSI", "a\x1b[?25lb\x1b[201~", "ab"},
      {"OSC title ended by BEL", "\x1b]0;title\x07text", "text"},
      {"OSC 8 link ended by ST", "\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"OSC 52 clipboard", "\x1b]52;c;ZXZpbA==\x07ok", "ok"},
      {"DCS", "\x1bPq#0;2;0;0;0\x1b\\after", "after"},
      {"APC", "\x1b_Gf=100;AAAA\x1b\\x", "x"},
      {"SOS and PM",
       "\x1bXsos\x1b\\a\x1b^pm\x07"
       "b",
       "ab"},
      {"two-byte sequences",
       "\x1b"
       "7saved\x1b"
       "8\x1b"
       "c\x1b=",
       "saved"},
      {"charset designation", "\x1b(Bx\x1b$)Ay", "xy"},
      {"stray ST", "\x1b\\x", "x"},
      {"ESC ESC", "\x1b\x1b[31mx", "x"},
      {"ESC before non-ASCII", "\x1bé", "é"},
      {"CSI cut by non-ASCII", "\x1b[31é", "é"},
      {"CSI cut by ESC", "\x1b[1\x1b[2mX", "X"},
      {"C0, DEL, tab", std::string("a\0b\7c\10d\177e\tf\vg\33h", 15), "abcde\tfg"},
      {"C1 controls and sequences", "a\u0085b\u009b31mc\u009d0;t\u009cd\u0090dcs\u009ce", "abcde"},
      {"printable Unicode kept", "héllo 😀 \u00a0", "héllo 😀 \u00a0"},
      {"invalid UTF-8 replaced",
       "a\xff"
       "b\x9b"
       "31m",
       "a\uFFFDb\uFFFD31m"},
      {"truncated: ESC at the end", "abc\x1b", "abc"},
      {"truncated: CSI introducer", "abc\x1b[", "abc"},
      {"truncated: CSI parameters", "abc\x1b[12;3", "abc"},
      {"truncated: ESC intermediate", "\x1b(", ""},
      {"truncated: OSC to the end", "x\x1b]0;never ends", "x"},
      {"unterminated OSC ends at the line", "x\x1b]0;title\nnext line", "x\nnext line"},
      {"OSC cut by CAN", "x\x1b]0;t\x18y", "xy"},
      {"OSC cut by another ESC", "x\x1b]0;t\x1b[1my", "xy"},
  };
  for (const TerminalStripCase& c : cases) {
    EXPECT_EQ(text::strip_control_sequences(c.input), c.expected) << c.name;
  }
}

// Longer text (a model's answer, a goal, a setting's value) keeps its lines, and shows every
// code point that would show nothing as its escape, unless it builds an emoji.
TEST(TextTerminal, InvisibleCodePointsShowAsEscapesOutsideEmoji) {
  const std::vector<TerminalStripCase> cases = {
      {"bidirectional marks", "a\u202eb\u2066c\u200e\u200f\u061c",
       "a\\u202eb\\u2066c\\u200e\\u200f\\u061c"},
      {"zero width", "z\u200bw\u200c\u2060\ufeff", "z\\u200bw\\u200c\\u2060\\ufeff"},
      {"variation selectors", "x\ufe00\ufe0f\U000e0100", "x\\ufe00\\ufe0f\\U000e0100"},
      {"grapheme joiner and fillers", "a\u034f\u115f\u1160\u3164\uffa0\u2800",
       "a\\u034f\\u115f\\u1160\\u3164\\uffa0\\u2800"},
      {"tags", "hi\U000e0001\U000e0041\U000e007f", "hi\\U000e0001\\U000e0041\\U000e007f"},
      {"soft hyphen", "co\u00adop", "co\\xadop"},
      {"lines and tabs kept", "a\n\tb\u200b\nc", "a\n\tb\\u200b\nc"},
      {"emoji presentation kept", "ok \u2764\ufe0f \u263a\ufe0e", "ok \u2764\ufe0f \u263a\ufe0e"},
      {"keycap kept", "1\ufe0f\u20e3", "1\ufe0f\u20e3"},
      {"family kept", "\U0001f468\u200d\U0001f469\u200d\U0001f467",
       "\U0001f468\u200d\U0001f469\u200d\U0001f467"},
      {"skin tone and selector before a joiner",
       "\U0001f469\U0001f3fd\u200d\U0001f4bb \U0001f3f3\ufe0f\u200d\U0001f308",
       "\U0001f469\U0001f3fd\u200d\U0001f4bb \U0001f3f3\ufe0f\u200d\U0001f308"},
      {"second selector after an emoji", "\u2764\ufe0f\ufe0f", "\u2764\ufe0f\\ufe0f"},
      {"selector after a letter", "a\ufe0f", "a\\ufe0f"},
      {"joiner between letters", "a\u200db", "a\\u200db"},
      {"joiner after an emoji, before a letter", "\U0001f468\u200dx", "\U0001f468\\u200dx"},
      {"joiner at the end", "\U0001f468\u200d", "\U0001f468\\u200d"},
      {"tags after a flag", "\U0001f3f4\U000e0067\U000e007f", "\U0001f3f4\\U000e0067\\U000e007f"},
  };
  for (const TerminalStripCase& c : cases) {
    EXPECT_EQ(text::strip_control_sequences(c.input), c.expected) << c.name;
  }
}

// Whether `s` could drive a terminal: any C0 control but newline and tab, DEL, a C1 control, or
// invalid UTF-8.
bool is_terminal_safe(const std::string& s) {
  if (!text::is_valid_utf8(s)) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return false;
  }
  return true;
}

TEST(TextTerminal, EveryTruncationAndDeletionComesOutSafe) {
  const std::string rich =
      "a\x1b[38;2;1;2;3mb\x1b]8;;u\x1b\\c\x1b]0;t\x07\x1bPq\x1b\\\u009b1m\u009d2\u009c"
      "\x1b(B\x1b"
      "7é😀\r\n\xff\x1b_x\x1b\\\x7f";
  for (std::size_t n = 0; n <= rich.size(); ++n) {
    const std::string prefix = rich.substr(0, n);
    EXPECT_TRUE(is_terminal_safe(text::strip_control_sequences(prefix))) << "prefix " << n;
    if (n < rich.size()) {
      const std::string without = rich.substr(0, n) + rich.substr(n + 1);
      EXPECT_TRUE(is_terminal_safe(text::strip_control_sequences(without))) << "deleted " << n;
    }
  }
}

TEST(TextTerminal, RandomBytesComeOutSafe) {
  const std::string alphabet =
      "\x1b[]P_X^\\\x07\x18\n\t\r;0m\xc2\x9b\x9d\x9c\x80\xff\xe2\x82\xac a";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string input;
    for (int k = length(rng); k > 0; --k)
      input.push_back(alphabet[pick(rng)]);
    ASSERT_TRUE(is_terminal_safe(text::strip_control_sequences(input)))
        << testing::PrintToString(input);
  }
}

TEST(TextTerminal, NamesThatWouldNotShowAsTheyAreAreQuoted) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"src/main.py", "src/main.py"},
      {"", ""},
      {"é 日.md", "é 日.md"},
      {"a\nb.py", "'a\\nb.py'"},
      {"x\t\x1b[31m.py", "'x\\t\\x1b[31m.py'"},
      {"\xe2\x80\xaert.txt", "'\\u202ert.txt'"},
      {"\xff.bin", "'\\udcff.bin'"},
      {"'q'", "\"'q'\""},
      {"\"q", "'\"q'"},
      {"it's", "it's"},
      {"back\\slash", "back\\slash"},
      {"a\ufe0f\u034f.md", "'a\\ufe0f\\u034f.md'"},
      {"\u3164\u2800.txt", "'\\u3164\\u2800.txt'"},
      {"tag\U000e0041", "'tag\\U000e0041'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::quote_unprintable_name(c.name), c.shown) << testing::PrintToString(c.name);
}

}  // namespace
