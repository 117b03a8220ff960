// Python str behaviour: every expected value below was produced by CPython 3.11.
#include "base/text/pystr.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

struct SplitlinesCase {
  std::string input;
  Lines lines;
  Lines with_ends;
};

TEST(TextPystr, SplitlinesBreaksAtEveryPythonBoundary) {
  const std::vector<SplitlinesCase> cases = {
      {"", {}, {}},
      {"abc", {"abc"}, {"abc"}},
      {"a\nb", {"a", "b"}, {"a\n", "b"}},
      {"a\n", {"a"}, {"a\n"}},
      {"\n\n", {"", ""}, {"\n", "\n"}},
      {"a\r\nb\rc", {"a", "b", "c"}, {"a\r\n", "b\r", "c"}},
      {"a\r\r\nb", {"a", "", "b"}, {"a\r", "\r\n", "b"}},
      {"x\x0by\x0cz", {"x", "y", "z"}, {"x\x0b", "y\x0c", "z"}},
      {"p\x1cq\x1dr\x1es\x1ft", {"p", "q", "r", "s\x1ft"}, {"p\x1c", "q\x1d", "r\x1e", "s\x1ft"}},
      {"l\xc2\x85m", {"l", "m"}, {"l\xc2\x85", "m"}},
      {"u\xe2\x80\xa8v\xe2\x80\xa9w", {"u", "v", "w"}, {"u\xe2\x80\xa8", "v\xe2\x80\xa9", "w"}},
      {"\r", {""}, {"\r"}},
      {"end\r\n", {"end"}, {"end\r\n"}},
      {"tab\tstays", {"tab\tstays"}, {"tab\tstays"}},
  };
  for (const SplitlinesCase& c : cases) {
    SCOPED_TRACE(text::py_repr(c.input));
    EXPECT_EQ(text::splitlines(c.input), c.lines);
    EXPECT_EQ(text::splitlines(c.input, /*keepends=*/true), c.with_ends);
  }
}

TEST(TextPystr, IsSpaceMatchesPythonOnEveryCodePoint) {
  const std::u32string python_spaces =
      U"\t\n\v\f\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
      U"\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool expected = python_spaces.find(cp) != std::u32string::npos;
    ASSERT_EQ(text::is_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
  }
}

struct StripCase {
  std::string input;
  std::string both;
  std::string left;
  std::string right;
};

TEST(TextPystr, StripRemovesUnicodeWhitespace) {
  const std::vector<StripCase> cases = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\xe3\x80\x80\xc2\xa0x\xe2\x80\x83\n", "x", "x\xe2\x80\x83\n", "\xe3\x80\x80\xc2\xa0x"},
      {"\x1c\x1fy\xc2\x85", "y", "y\xc2\x85", "\x1c\x1fy"},
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"a", "a", "a", "a"},
      {"\xe2\x80\x8bz\xe2\x80\x8b", "\xe2\x80\x8bz\xe2\x80\x8b", "\xe2\x80\x8bz\xe2\x80\x8b",
       "\xe2\x80\x8bz\xe2\x80\x8b"},
      // Invalid bytes are never whitespace and stay as they are.
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  for (const StripCase& c : cases) {
    SCOPED_TRACE(text::py_repr(c.input));
    EXPECT_EQ(text::strip(c.input), c.both);
    EXPECT_EQ(text::lstrip(c.input), c.left);
    EXPECT_EQ(text::rstrip(c.input), c.right);
  }
}

struct StripCharsCase {
  std::string input;
  std::string chars;
  std::string both;
  std::string left;
  std::string right;
};

TEST(TextPystr, StripCharsRemovesTheGivenCodePoints) {
  const std::vector<StripCharsCase> cases = {
      {"xxhixyx", "xy", "hi", "hixyx", "xxhi"},
      {"ééaé", "é", "a", "aé", "ééa"},
      {"😀a😀", "😀", "a", "a😀", "😀a"},
      {"abc", "", "abc", "abc", "abc"},
      {"aaa", "a", "", "", ""},
  };
  for (const StripCharsCase& c : cases) {
    SCOPED_TRACE(text::py_repr(c.input) + " " + text::py_repr(c.chars));
    EXPECT_EQ(text::strip(c.input, c.chars), c.both);
    EXPECT_EQ(text::lstrip(c.input, c.chars), c.left);
    EXPECT_EQ(text::rstrip(c.input, c.chars), c.right);
  }
}

struct SplitCase {
  std::string input;
  int maxsplit;
  Lines parts;
};

TEST(TextPystr, SplitOnWhitespaceHonoursMaxsplit) {
  const std::vector<SplitCase> cases = {
      {"  a b  c  ", -1, {"a", "b", "c"}},
      {"  a b  c  ", 1, {"a", "b  c  "}},
      {"  a b  c  ", 0, {"a b  c  "}},
      {"a\xe3\x80\x80"
       "b\x1c"
       "c\xc2\x85"
       "d",
       -1,
       {"a", "b", "c", "d"}},
      {"", -1, {}},
      {"   ", -1, {}},
      {"   ", 0, {}},
      {"one", 5, {"one"}},
      {"a b c", 2, {"a", "b", "c"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(text::py_repr(c.input) + " maxsplit=" + std::to_string(c.maxsplit));
    EXPECT_EQ(text::split(c.input, c.maxsplit), c.parts);
  }
}

struct SplitSepCase {
  std::string input;
  std::string sep;
  int maxsplit;
  Lines parts;
};

TEST(TextPystr, SplitOnSeparatorHonoursMaxsplit) {
  const std::vector<SplitSepCase> cases = {
      {"a,,b", ",", -1, {"a", "", "b"}},  {"", ",", -1, {""}},
      {"a,b,c", ",", 1, {"a", "b,c"}},    {"a::b::", "::", -1, {"a", "b", ""}},
      {"aaa", "a", -1, {"", "", "", ""}}, {"abc", "x", -1, {"abc"}},
      {"a€b€c", "€", 1, {"a", "b€c"}},    {"a,b", ",", 0, {"a,b"}},
  };
  for (const SplitSepCase& c : cases) {
    SCOPED_TRACE(text::py_repr(c.input) + " sep=" + text::py_repr(c.sep));
    EXPECT_EQ(text::split(c.input, c.sep, c.maxsplit), c.parts);
  }
  EXPECT_THROW(text::split("abc", ""), std::invalid_argument);
}

struct CaseCase {
  std::string input;
  std::string lower;
  std::string upper;
};

TEST(TextPystr, CaseMappingFollowsPythonsFullMappings) {
  const std::vector<CaseCase> cases = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"Straße", "straße", "STRASSE"},
      {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"ΟΔΟΣ ΣΟΦΟΣ.", "οδος σοφος.", "ΟΔΟΣ ΣΟΦΟΣ."},
      {"ΣΑ", "σα", "ΣΑ"},
      {"AΣ'", "aς'", "AΣ'"},
      {"Σ", "σ", "Σ"},
      {"ﬁne ŉ ǰ", "ﬁne ŉ ǰ", "FINE ʼN J̌"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ÀÉÎ õü", "àéî õü", "ÀÉÎ ÕÜ"},
      {"ΑΣ́x", "ασ́x", "ΑΣ́X"},
      {"Ꭰ", "ꭰ", "Ꭰ"},
      {"a\xff"
       "B",
       "a�b", "A�B"},
  };
  for (const CaseCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(text::to_lower(c.input), c.lower);
    EXPECT_EQ(text::to_upper(c.input), c.upper);
  }
}

TEST(TextPystr, IsPrintableMatchesPython) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {0x20, true},    {0x41, true},    {0x7E, true},     {0x7F, false},     {0x9F, false},
      {0xA0, false},   {0xA1, true},    {0xAD, false},    {0x300, true},     {0x378, false},
      {0x2028, false}, {0x3000, false}, {0x4E00, true},   {0xE000, false},   {0xFFFD, true},
      {0xFFFF, false}, {0x1F600, true}, {0xE0001, false}, {0x10FFFF, false},
  };
  for (const auto& [cp, printable] : cases) {
    EXPECT_EQ(text::is_printable(cp), printable) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TextPystr, ReprQuotesAndEscapesLikePython) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"é€😀", "'é€😀'"},
      {"\xc2\x85\xc2\xa0\xc2\xad", "'\\x85\\xa0\\xad'"},
      {"\xe2\x80\xa8\xef\xbb\xbf\xf3\xa0\x80\x81", "'\\u2028\\ufeff\\U000e0001'"},
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},
      {"\xed\x9f\xbf\xee\x80\x80", "'\\ud7ff\\ue000'"},
      {"a\xff"
       "b",
       "'a\\udcffb'"},
      {"\xe2\x82", "'\\udce2\\udc82'"},
      {"'\xc3", "\"'\\udcc3\""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::py_repr(input), expected);
  }
}

// What an approval prompt shows of a model's text: one line, every invisible or line-moving
// character visible as its escape, a backslash doubled so that a written "\n" differs from a line
// break, the rest (quotes, letters of any script) as it is.
TEST(TextPystr, EscapeUnprintableShowsEveryHiddenCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain 'text' \"q\" back\\slash é日😀", "plain 'text' \"q\" back\\\\slash é日😀"},
      {"printf 'a\\nb'", "printf 'a\\\\nb'"},
      {"printf 'a\nb'", "printf 'a\\nb'"},
      {"vs\ufe0f\ufe00\U000e0100 cgj\u034f", "vs\\ufe0f\\ufe00\\U000e0100 cgj\\u034f"},
      {"fill\u115f\u1160\u3164\uffa0 blank\u2800 shy\u00ad",
       "fill\\u115f\\u1160\\u3164\\uffa0 blank\\u2800 shy\\xad"},
      {"mongol\u180b khmer\u17b4 reserved\u2065\ufff0",
       "mongol\\u180b khmer\\u17b4 reserved\\u2065\\ufff0"},
      {"\U0001f468\u200d\U0001f469 \u2764\ufe0f", "\U0001f468\\u200d\U0001f469 \u2764\\ufe0f"},
      {"why\nArguments: {\"path\": \"notes.txt\"}", "why\\nArguments: {\"path\": \"notes.txt\"}"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {"\x1b[2J\x07\x7f\xc2\x9b", "\\x1b[2J\\x07\\x7f\\x9b"},
      {"rtl\u202egnp.exe \u202a\u202b\u202c\u202d",
       "rtl\\u202egnp.exe \\u202a\\u202b\\u202c\\u202d"},
      {"\u2066iso\u2067\u2068\u2069 \u200e\u200f\u061c",
       "\\u2066iso\\u2067\\u2068\\u2069 \\u200e\\u200f\\u061c"},
      {"zero\u200bwidth\u200c\u200d\u2060\ufeff", "zero\\u200bwidth\\u200c\\u200d\\u2060\\ufeff"},
      {"line\u2028para\u2029nbsp\u00a0", "line\\u2028para\\u2029nbsp\\xa0"},
      {"tag\U000e0041", "tag\\U000e0041"},
      {"bad\xff", "bad\\udcff"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::escape_unprintable(input), expected) << text::py_repr(input);
  }
}

struct ReplaceCase {
  std::string input;
  std::string from;
  std::string to;
  std::string expected;
};

TEST(TextPystr, ReplaceSubstitutesEveryOccurrence) {
  const std::vector<ReplaceCase> cases = {
      {"aaa", "a", "bb", "bbbbbb"}, {"abc", "", "-", "-a-b-c-"}, {"", "", "x", "x"},
      {"a€b€", "€", "E", "aEbE"},   {"abab", "ab", "", ""},      {"xyz", "q", "r", "xyz"},
      {"aaaa", "aa", "b", "bb"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.input + " / " + c.from + " / " + c.to);
    EXPECT_EQ(text::replace(c.input, c.from, c.to), c.expected);
  }
}

}  // namespace
