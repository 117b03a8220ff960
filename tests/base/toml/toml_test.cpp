// The TOML reader takes the grammar toolchains write, refuses a document that breaks it whole,
// and writes back what reads as the same tables.
#include "base/toml/toml.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Toml, ReadsTheFormsToolchainsWriteAndWritesThemBack) {
  const std::string text =
      "\xEF\xBB\xBF# settings\n"
      "top = 'literal \\ kept'\n"
      "a.\"b c\".d = 0x1 # a comment\n"
      "inline = { x = 1, y = { z = [1, 2.5e3, -inf] } }\n"
      "[table]\n"
      "multi = \"\"\"\n"
      "one \\\n"
      "    two\\t\\u00e9\"\"\"\"\n"
      "lines = '''\n"
      "raw\\n'''\n"
      "list = [\n"
      "  \"x\", # first\n"
      "  true,\n"
      "]\n"
      "[[servers]]\n"
      "name = \"a\"\n"
      "[[servers]]\n"
      "name = \"b\"\n"
      "[servers.sub]\n"
      "k = +1_000\n";
  const std::optional<toml::Value> doc = toml::parse(text);
  ASSERT_TRUE(doc);
  const std::string expected =
      "top = \"literal \\\\ kept\"\n"
      "a.\"b c\".d = 0x1\n"
      "inline.x = 1\n"
      "inline.y.z = [1, 2.5e3, -inf]\n"
      "table.multi = \"one two\\t\xC3\xA9\\\"\"\n"
      "table.lines = \"raw\\\\n\"\n"
      "table.list = [\"x\", true]\n"
      "servers = [{ name = \"a\" }, { name = \"b\", sub = { k = +1_000 } }]\n";
  EXPECT_EQ(toml::write(*doc), expected);
  // What it writes reads back as the same tables.
  const std::optional<toml::Value> again = toml::parse(expected);
  ASSERT_TRUE(again);
  EXPECT_EQ(toml::write(*again), expected);
}

TEST(Toml, ADocumentThatBreaksTheGrammarIsRefusedWhole) {
  for (const char* broken : {
           "a = 1\na = 2\n",             // a key twice
           "[t]\n[t]\n",                 // a table twice
           "a = 1\n[a]\n",               // a value made a table
           "a = \"open\n",               // an unclosed string
           "a = \"\\q\"\n",              // an unknown escape
           "a = \"\\uD800\"\n",          // a surrogate
           "a = 1979-05-27\n",           // a date: not read
           "a = 012\n",                  // a leading zero
           "a = 1 b = 2\n",              // two pairs on a line
           "a = [1, 2\n",                // an unclosed array
           "a = { b = 1,\n c = 2 }\n",   // an inline table over two lines
           "= 1\n",                      // no key
           "a = 1_\n",                   // a final underscore
           "a = 0x_1\n",                 // an underscore not between digits
           "a = \"\"\"x\"\"\"\"\"\"\n",  // six quotes closing
       }) {
    EXPECT_FALSE(toml::parse(broken)) << broken;
  }
}

// A document built to be deep or wide, which every reader of its tree would walk, is refused: a
// dotted key of many parts (in a pair and in a header), a table of very many keys.
TEST(Toml, ADocumentDeeperOrWiderThanSettingsNeedIsRefused) {
  std::string dotted = "a";
  for (int i = 0; i < 100'000; ++i)
    dotted += ".a";
  std::string wide;
  for (int i = 0; i < 10'000; ++i)
    wide += "k" + std::to_string(i) + " = 1\n";
  for (const std::string& document : {dotted + " = 1\n", "[" + dotted + "]\n", wide}) {
    EXPECT_FALSE(toml::parse(document)) << document.substr(0, 40);
  }
  EXPECT_TRUE(toml::parse("a.b.c.d = 1\n[e.f.g]\nh = 2\n"));
}

}  // namespace
