// Our o200k_base token ids against the tiktoken package's, run in node on the same files: a
// corpus of code, prose in several scripts, emoji, white space and long runs of one character,
// then a generated 5 MB file mixing them all.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "base/tokenizer/tokenizer.hpp"

#include "tests/support/mcp_peers.hpp"
#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using tokenizer::Rank;

struct Case {
  std::string name;
  std::string text;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += unit;
  return out;
}

std::vector<Case> corpus() {
  return {
      {"c++",
       "#include <vector>\nint main(int argc, char** argv) {\n  std::vector<int> v{1, 2, "
       "3};\n  for (auto& x : v) x *= 2;  // double\n  return v.size() > 2 ? 0 : 1;\n}\n"},
      {"python",
       "def fib(n: int) -> int:\n    \"\"\"Return the n-th number.\"\"\"\n    a, b = 0, "
       "1\n    for _ in range(n):\n        a, b = b, a + b\n    return a\n\n\nprint(f'{fib("
       "90):,}')\r\n"},
      {"json and paths",
       R"({"path": "/usr/local/lib/x86_64-linux-gnu/libfoo.so.1.2.3", "n": -12345.678e+9, "ok": true})"},
      {"english",
       "It's the users' choice: THEY'RE here, we'll see; I'd say you've DONE it, "
       "haven't you? IT'S 3:45pm on 2024-01-02 (approx. 1,234,567.89 USD)."},
      {"long s contraction", "it'\u017f and IT'\u017f, 'S 'ſ"},
      {"cyrillic", "Съешь же ещё этих мягких французских булок, да выпей чаю. ПРИВЕТ, Мир!"},
      {"greek", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. ΚΑΛΗΜΕΡΑ"},
      {"chinese", "我能吞下玻璃而不伤身体。中华人民共和国成立于1949年10月1日，首都北京。"},
      {"japanese", "いろはにほへと　ちりぬるを、カタカナとひらがなと漢字が混ざった文章です。"},
      {"korean", "다람쥐 헌 쳇바퀴에 타고파. 한국어 텍스트입니다!"},
      {"arabic", "نص حكيم له سر قاطع وذو شأن عظيم مكتوب على ثوب أخضر ومغلف بجلد أزرق. ١٢٣٤٥"},
      {"devanagari",
       "ऋषियों को सताने वाले दुष्ट राक्षसों के राजा रावण का सर्वनाश करने वाले विष्णुवतार "
       "भगवान श्रीराम। १२३"},
      {"combining marks",
       "e\u0301te\u0301 Zalgo: Z\u0351\u036b\u0343a\u0310l\u0357g\u0313o "
       "\u0915\u093f\u0937\u094d\u0937"},
      {"emoji",
       "👍🏽 🇫🇷🇩🇪 👨‍👩‍👧‍👦 🏳️‍🌈 🧑🏿‍💻 "
       "❤️‍🔥 "
       "a😀b "
       "😀😀😀 "
       "☕️!"},
      {"white space",
       "a  b\t\tc \n\n d\r\n\r\n   \n\t \u00a0x\u3000y\u2028z\u0085w\u180e"
       "v \u2003 \u205f u    \n"},
      // not white space to tiktoken, though PCRE2's \s takes it
      {"mongolian vowel separator", "a  \u180e  b\u180e\u180e  c"},
      {"trailing spaces", "line   \nend      "},
      {"digits", "1 12 123 1234 12345 123456 ٣٤٥٦ ⅫⅬ ①②③ 0x1F 3.14159"},
      {"special-token text", "before <|endoftext|> between <|endofprompt|> after <|fim_prefix|>"},
      {"run of a", repeat("a", 3000)},
      {"run of A", repeat("A", 3000)},
      {"run of !", repeat("!", 3000)},
      {"run of spaces then word", repeat(" ", 3000) + "word"},
      {"run of newlines", repeat("\n", 3000)},
      {"run of digits", repeat("7", 3000)},
      {"run of han", repeat("中", 1500)},
      {"run of emoji", repeat("😀", 800)},
      {"run of a two-letter unit", repeat("ab", 1500)},
      {"run of accents", repeat("e\u0301", 1000)},
      {"invalid utf-8", "ok \xff\xfe then \xc3 and \xe2\x82 cut \xf0\x9f\x98 \xed\xa0\x80 end"},
      {"empty", ""},
  };
}

// A deterministic mix of the corpus and random words, digits, white space, punctuation and
// emoji from several scripts, of at least `size` bytes.
std::string generated_text(std::size_t size) {
  std::mt19937 rng(20240615);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::vector<std::string> fragments;  // the corpus without its long runs and invalid text
  for (const Case& c : corpus()) {
    if (!c.text.empty() && c.text.size() < 1000 && text::is_valid_utf8(c.text))
      fragments.push_back(c.text);
  }
  const std::vector<std::pair<char32_t, char32_t>> scripts = {
      {'a', 'z'},       {'A', 'Z'},       {0x0430, 0x044F}, {0x0410, 0x042F}, {0x03B1, 0x03C9},
      {0x4E00, 0x9FFF}, {0x3041, 0x3096}, {0xAC00, 0xD7A3}, {0x0627, 0x064A}, {0x0905, 0x094C}};
  const std::vector<std::string> spaces = {" ",    "  ",   "\t",     "\n",
                                           "\r\n", "\n\n", "\u00a0", "\u3000"};
  const std::string punctuation = "!@#$%^&*()[]{}<>/\\|;:'\",.?-_=+`~";
  const std::vector<std::string> emoji = {
      "😀", "👍🏽", "👨‍👩‍👧‍👦", "🏳️‍🌈", "🇯🇵", "❤️"};
  std::string out;
  while (out.size() < size) {
    switch (pick(10)) {
      case 0:
        out += fragments[pick(fragments.size())];
        break;
      case 1:
      case 2:
      case 3: {
        const auto [lo, hi] = scripts[pick(scripts.size())];
        for (std::size_t n = 1 + pick(12); n > 0; --n)
          text::append_utf8(out, lo + pick(hi - lo + 1));
        break;
      }
      case 4:
        for (std::size_t n = 1 + pick(8); n > 0; --n)
          out += char('0' + pick(10));
        break;
      case 5:
      case 6:
        out += spaces[pick(spaces.size())];
        break;
      case 7:
        for (std::size_t n = 1 + pick(4); n > 0; --n)
          out += punctuation[pick(punctuation.size())];
        break;
      case 8:
        out += emoji[pick(emoji.size())];
        break;
      case 9:
        if (pick(2000) == 0) out += repeat(std::string(1, char('a' + pick(26))), 200 + pick(800));
        out += " ";
        break;
    }
  }
  return out;
}

bool have_oracle() {
  std::error_code ec;
  return !test_support::node_program().empty() &&
         fs::exists(test_support::peer_path("node_modules/tiktoken/package.json"), ec);
}

// The tiktoken package's ids for each text, from one node run.
std::vector<std::vector<Rank>> oracle_ids(const std::vector<std::string>& texts) {
  vilmep::testing::TempDir dir;
  std::vector<std::string> argv = {test_support::node_program(),
                                   test_support::peer_path("tiktoken_oracle.mjs")};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const fs::path in = dir / (std::to_string(i) + ".txt");
    vilmep::testing::write_file(in, texts[i]);
    argv.push_back(in.string());
    argv.push_back((dir / (std::to_string(i) + ".ids")).string());
  }
  const process::Result r = process::run({.argv = argv, .cwd = test_support::peer_path("")},
                                         {.timeout = std::chrono::minutes(4)});
  EXPECT_EQ(r.returncode, 0) << r.err;
  std::vector<std::vector<Rank>> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string bytes = vilmep::testing::read_file(dir / (std::to_string(i) + ".ids"));
    std::vector<Rank> ids(bytes.size() / 4);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * k);
      ids[k] = Rank{b[0]} | Rank{b[1]} << 8 | Rank{b[2]} << 16 | Rank{b[3]} << 24;
    }
    out.push_back(std::move(ids));
  }
  return out;
}

// Where two id lists first differ, with the text around it, or "" when they are equal.
std::string first_difference(const std::vector<Rank>& ours, const std::vector<Rank>& theirs) {
  if (ours == theirs) return "";
  std::size_t i = 0;
  while (i < ours.size() && i < theirs.size() && ours[i] == theirs[i])
    ++i;
  const auto& enc = tokenizer::o200k_base();
  const std::size_t from = i < 5 ? 0 : i - 5;
  auto around = [&](const std::vector<Rank>& ids) {
    std::string out;
    for (std::size_t k = from; k < std::min(ids.size(), i + 5); ++k) {
      out += "[" + std::to_string(ids[k]) + " " + enc.decode(std::span(&ids[k], 1)) + "]";
    }
    return out;
  };
  return "token " + std::to_string(i) + " of " + std::to_string(ours.size()) + "/" +
         std::to_string(theirs.size()) + "\nours:   " + around(ours) +
         "\ntheirs: " + around(theirs);
}

TEST(TokenizerOracle, CorpusGivesTiktokensIds) {
  if (!have_oracle()) GTEST_SKIP() << "node or the tiktoken test peer is missing";
  const std::vector<Case> cases = corpus();
  std::vector<std::string> texts;
  for (const Case& c : cases)
    texts.push_back(c.text);
  const std::vector<std::vector<Rank>> expected = oracle_ids(texts);
  ASSERT_EQ(expected.size(), cases.size());

  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::vector<Rank> ids = enc.encode(cases[i].text);
    EXPECT_EQ(first_difference(ids, expected[i]), "");
    EXPECT_EQ(enc.count(cases[i].text), ids.size());
    EXPECT_TRUE(enc.decode(ids) == text::to_valid_utf8(cases[i].text)) << "decoding gives the text";
  }
}

TEST(TokenizerOracle, GeneratedFiveMegabytesGiveTiktokensIds) {
  if (!have_oracle()) GTEST_SKIP() << "node or the tiktoken test peer is missing";
  const std::string text = generated_text(5 * 1024 * 1024);
  const std::vector<std::vector<Rank>> expected = oracle_ids({text});
  ASSERT_EQ(expected.size(), 1u);

  const tokenizer::Encoding& enc = tokenizer::o200k_base();
  const std::vector<Rank> ids = enc.encode(text);
  EXPECT_EQ(first_difference(ids, expected[0]), "");
  EXPECT_EQ(enc.count(text), ids.size());
  EXPECT_TRUE(enc.decode(ids) == text) << "decoding gives the text";
}

}  // namespace
