// strip_control_sequences: whole sequences go, text stays, and nothing that can drive a terminal
// survives, whatever the input; clean_input and find_control_character, which read input and
// commands by the same rules.
#include "base/text/terminal.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace {

using namespace std::string_literals;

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

// Prose (a model's answer, a goal, a chat message) keeps its lines and every code point a script
// or an emoji needs, and shows as escapes only those that can reorder the text around them or
// carry text that shows nothing.
TEST(TextTerminal, ProseEscapesOnlyWhatReordersOrHidesText) {
  const std::vector<TerminalStripCase> cases = {
      {"bidirectional marks", "a\u202eb\u2066c\u200e\u200f\u061c\u2069",
       "a\\u202eb\\u2066c\\u200e\\u200f\\u061c\\u2069"},
      {"tags", "hi\U000e0001\U000e0041\U000e007f", "hi\\U000e0001\\U000e0041\\U000e007f"},
      {"tags after a flag", "\U0001f3f4\U000e0067\U000e007f", "\U0001f3f4\\U000e0067\\U000e007f"},
      {"unassigned default-ignorables", "a\u2065\ufff0\U000e0080\U000e01f0",
       "a\\u2065\\ufff0\\U000e0080\\U000e01f0"},
      {"Persian non-joiner", "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645",
       "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645"},
      {"Devanagari joiner", "\u0915\u094d\u200d\u0937", "\u0915\u094d\u200d\u0937"},
      {"soft hyphen", "co\u00adop", "co\u00adop"},
      {"variation selectors", "x\ufe00 \u8fbb\U000e0100 \u2764\ufe0f",
       "x\ufe00 \u8fbb\U000e0100 \u2764\ufe0f"},
      {"family", "\U0001f468\u200d\U0001f469\u200d\U0001f467",
       "\U0001f468\u200d\U0001f469\u200d\U0001f467"},
      {"zero width and fillers", "z\u200bw\u2060\u034f\u3164", "z\u200bw\u2060\u034f\u3164"},
      {"lines and tabs kept", "a\n\tb\u202e\nc", "a\n\tb\\u202e\nc"},
  };
  for (const TerminalStripCase& c : cases) {
    EXPECT_EQ(text::strip_control_sequences(c.input), c.expected) << c.name;
    EXPECT_EQ(text::strip_control_sequences(c.input, text::InvisibleCodePoints::kKeep), c.input)
        << c.name;
  }
}

// Input text (typed, pasted, or a goal read from a file) loses its escape sequences and control
// characters, line breaks become "\n", and every other code point stays as written.
TEST(TextTerminal, InputIsCleanedOfControlsAndKeepsEveryScript) {
  const std::vector<TerminalStripCase> cases = {
      {"line breaks", "a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"NUL and C0", "goal\0 with\7 bell\x1b[2J\x1b]0;t\x07 end"s, "goal with bell end"},
      {"C1 and DEL", "a\u0085b\x7f\u009b31mc", "abc"},
      {"bidi and joiners kept", "\u202ex\u200cy\u200dz\u00ad", "\u202ex\u200cy\u200dz\u00ad"},
      {"only invisible", "\u200c\u200b\u202e", "\u200c\u200b\u202e"},
  };
  for (const TerminalStripCase& c : cases)
    EXPECT_EQ(text::clean_input(c.input), c.expected) << c.name;
}

// A command that holds a control character would show as something other than what runs; a tab
// is a blank to the shell and may stay.
TEST(TextTerminal, FindsTheControlCharactersACommandMayNotHold) {
  const std::vector<std::pair<std::string, std::optional<char32_t>>> cases = {
      {"make test", std::nullopt},
      {"make\ttest", std::nullopt},
      {"true \x1b]0;x; echo HIDDEN\x07", U'\x1b'},
      {"a\nb", U'\n'},
      {"a\rb", U'\r'},
      {"a\0b"s, U'\0'},
      {"a\x7f", U'\x7f'},
      {"a\u009bb", U'\u009b'},
      {"caf\u00e9 \u202e", std::nullopt},
  };
  for (const auto& [command, control] : cases)
    EXPECT_EQ(text::find_control_character(command), control) << text::escape_unprintable(command);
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
