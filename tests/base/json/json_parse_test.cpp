// The parser: what json.loads accepts it reads to the same value (checked through the writer
// against json.dumps(json.loads(text)) from CPython 3.11); what json.loads refuses it refuses
// with a fixed description and the byte offset, never with the input's text.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/bounded_parse.hpp"
#include "base/json/json.hpp"

namespace {

using json::Json;

TEST(JsonParse, ReadsWhatPythonReads) {
  // text, json.dumps(json.loads(text))
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n\r{\"a\": [1, 2]} \n", R"({"a": [1, 2]})"},
      {R"([NaN, Infinity, -Infinity])", R"([NaN, Infinity, -Infinity])"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {R"({"k": {"x": 1}, "k": [2]})", R"({"k": [2]})"},
      {R"([9223372036854775807, -9223372036854775808, 18446744073709551615])",
       R"([9223372036854775807, -9223372036854775808, 18446744073709551615])"},
      {R"([1e400, -1e400, 1e-400, -0, -0.0, 0.1, 1E5, 1e-5, 2.50])",
       R"([Infinity, -Infinity, 0.0, 0, -0.0, 0.1, 100000.0, 1e-05, 2.5])"},
      {R"("\ud83d\ude00 \u00e9 \/ \" \\ \b\f\n\r\t")",
       R"("\ud83d\ude00 \u00e9 / \" \\ \b\f\n\r\t")"},
      {"\"é😀\x7f\"", R"("\u00e9\ud83d\ude00\u007f")"},
      {R"({"":""})", R"({"": ""})"},
      {R"([[[]], {}, [{}]])", R"([[[]], {}, [{}]])"},
      {R"(true)", R"(true)"},
      {R"( null )", R"(null)"},
      {R"("\u0000")", R"("\u0000")"},
  };
  for (const auto& [text, expected] : cases) {
    // Comparing written text also checks what a comparison of values could miss: member order, and
    // the sign of -0.0. The integer -0 becomes 0, 1e400 overflows to Infinity and 1e-400
    // underflows to 0.0. A repeated name keeps its first place but takes its last value, so "a",
    // "b", "a" gives {"a": 3, "b": 2}.
    EXPECT_EQ(json::dumps_line(json::parse(text)), expected) << text;
  }
}

TEST(JsonParse, KeepsNumberKinds) {
  const Json j = json::parse("[1, -1, 18446744073709551615, 1.0, 18446744073709551616]");
  // The value 1 fits both integer kinds, so either is accepted. The two getters below settle the
  // cases where the sign or the full 64 bits matter.
  EXPECT_TRUE(j[0].is_number_unsigned() || j[0].is_number_integer());
  EXPECT_EQ(j[1].get<std::int64_t>(), -1);
  EXPECT_EQ(j[2].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(j[3].is_number_float());
  // Beyond uint64 an integer is read as the nearest double.
  EXPECT_TRUE(j[4].is_number_float());
  // 18446744073709551616 is 2 to the power of 64, which a double holds exactly, so the equality
  // needs no tolerance.
  EXPECT_EQ(j[4].get<double>(), 18446744073709551616.0);
}

TEST(JsonParse, SurrogatesWithoutAPartnerBecomeReplacementCharacters) {
  EXPECT_EQ(json::parse(R"("a\ud800b")").get<std::string>(), "a\uFFFDb");
  EXPECT_EQ(json::parse(R"("\udc00\ud83d")").get<std::string>(), "\uFFFD\uFFFD");
  EXPECT_EQ(json::parse(R"("\ud800\u0041")").get<std::string>(), "\uFFFDA");
}

// The offset counts bytes from zero, and the description is only the middle part of the message,
// which the test below completes with its prefix and position.
struct ErrorCase {
  std::string text;
  std::string description;
  std::size_t offset;
};

TEST(JsonParse, RefusesWhatPythonRefuses) {
  // The offset marks the spot at fault, which is not always where reading stopped. A trailing
  // comma gives the comma itself, so "[1,]" gives 2, and an unterminated string gives its opening
  // quote. A bad second half of a surrogate pair gives the start of that second escape, byte 7. In
  // "01" the number ends after the 0, which leaves the 1 as extra data.
  const std::vector<ErrorCase> cases = {
      {"", "expected a value", 0},
      {"   ", "expected a value", 3},
      {"[1,]", "trailing comma", 2},
      {"[1 2]", "expected ',' or ']'", 3},
      {R"({"a" 1})", "expected ':'", 5},
      {R"({"a":1,})", "trailing comma", 6},
      {"{'a':1}", "expected a member name in double quotes", 1},
      {R"({"a":1 "b":2})", "expected ',' or '}'", 7},
      {"01", "extra data after the value", 1},
      {"1 2", "extra data after the value", 2},
      {"[] ]", "extra data after the value", 3},
      {"-", "expected a value", 0},
      {"1.", "invalid number", 2},
      {"1e", "invalid number", 2},
      {".5", "expected a value", 0},
      {"+1", "expected a value", 0},
      {"nul", "expected a value", 0},
      {"tru", "expected a value", 0},
      {"nan", "expected a value", 0},
      {"-nan", "expected a value", 0},
      {"[1", "expected ',' or ']'", 2},
      {"{", "expected a member name in double quotes", 1},
      {R"("abc)", "unterminated string", 0},
      {R"("\)", "unterminated string", 0},
      {R"("a\x")", "invalid escape", 2},
      {R"("\u12G4")", "invalid \\u escape", 1},
      {R"("\ud800\u12")", "invalid \\u escape", 7},
      {"\"tab\there\"", "control character in string", 4},
      {"\"ok\xff\"", "invalid UTF-8", 3},
      {"[\"\xed\xa0\x80\"]", "invalid UTF-8", 2},
      {"\xef\xbb\xbf{}", "unexpected byte order mark", 0},
      {"{\"a\": 1,\n}", "trailing comma", 7},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      json::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.offset(), c.offset);
      EXPECT_EQ(std::string(e.what()),
                "invalid JSON: " + c.description + " at byte " + std::to_string(c.offset));
    }
    // try_parse has to refuse the same texts, but with an empty optional in place of the
    // exception.
    EXPECT_EQ(json::try_parse(c.text), std::nullopt);
  }
}

TEST(JsonParse, ErrorsNeverQuoteTheInput) {
  // In each text the error lies inside the secret or right beside it, where a message quoting its
  // surroundings would show it: a bare word, an unterminated string, a missing comma and a bad
  // escape.
  for (const std::string text : {R"({"token": sk-SECRET})", R"({"token": "sk-SECRET)",
                                 R"(["sk-SECRET" "x"])", R"("sk-SECRET\q")"}) {
    try {
      json::parse(text);
      ADD_FAILURE() << "parsed";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The default limit admits 64 open containers. With 65, the last opening bracket is the one
  // refused, and it stands at byte 64 counting from zero.
  EXPECT_NO_THROW(json::parse(nested(64)));
  try {
    json::parse(nested(65));
    ADD_FAILURE() << "parsed";
  } catch (const json::NestingTooDeepError& e) {
    EXPECT_EQ(e.offset(), 64u);
    EXPECT_EQ(std::string(e.what()), "invalid JSON: nesting too deep at byte 64");
  }
  // Only the depth limit gives the NestingTooDeepError kind; a syntax error is a plain ParseError.
  const auto kind = [](const std::string& text) -> std::string {
    // The handler for the depth error stands first, so the general ParseError handler gets only
    // what it did not take.
    try {
      json::parse(text);
      return "parsed";
    } catch (const json::NestingTooDeepError&) {
      return "too deep";
    } catch (const json::ParseError&) {
      return "syntax";
    }
  };
  EXPECT_EQ(kind(nested(3) + "]"), "syntax");
  // This text is also unterminated, but the 65th bracket is reached before the end of the input,
  // so depth is what gets reported.
  EXPECT_EQ(kind(std::string(65, '[')), "too deep");
  // Objects and arrays share one count: the outer object and 64 arrays make 65 levels.
  EXPECT_EQ(kind("{\"a\": " + nested(64) + "}"), "too deep");
  // Scalars add no level, so the object and its array are exactly two. The empty object in the
  // next text is a third, and a limit of 0 leaves room for a lone scalar only.
  EXPECT_NO_THROW(json::parse(R"({"a": [1]})", /*max_depth=*/2));
  EXPECT_EQ(json::try_parse(R"({"a": [{}]})", /*max_depth=*/2), std::nullopt);
  EXPECT_NO_THROW(json::parse("1", /*max_depth=*/0));
  EXPECT_EQ(json::try_parse("[]", /*max_depth=*/0), std::nullopt);
  // A hostile depth fails at the limit, and a deep document allowed by the caller does not
  // exhaust the stack.
  EXPECT_EQ(json::try_parse(std::string(1'000'000, '[')), std::nullopt);
  // The depth equals the limit given, so the parse must succeed, and the outermost array holds one
  // item, the next array.
  EXPECT_EQ(json::try_parse(nested(100'000), /*max_depth=*/100'000)->size(), 1u);
}

TEST(JsonParse, RepeatedNamesInLargeObjectsKeepFirstPositionAndLastValue) {
  std::string text = "{";
  Json expected = Json::object();
  // Each member leaves ", " behind it, so the repeated names can be appended directly. In the
  // expected value, assigning to an existing name replaces the value and leaves the member where
  // it was.
  for (int i = 0; i < 1000; ++i) {
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    expected["k" + std::to_string(i)] = i;
  }
  // The repeats hit a member near the start, one in the middle and the one just written, so a
  // lookup that covers only part of a large object is noticed.
  text += R"("k5": "again", "k500": "again", "k999": null})";
  expected["k5"] = "again";
  expected["k500"] = "again";
  expected["k999"] = nullptr;
  const Json parsed = json::parse(text);
  EXPECT_EQ(json::dumps_line(parsed), json::dumps_line(expected));
}

// A caller that must not lose data to a repeated name (a settings file) learns which members a
// document repeats, however deep and in objects of any size, each once.
TEST(JsonParse, NamesTheMembersADocumentRepeats) {
  std::string large = "{";
  for (int i = 0; i < 40; ++i)
    large += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  large += "\"k7\": 0, \"k7\": 1}";
  // A repeat is named by its path, with member names and zero-based item indexes joined by dots:
  // "s.1.n" is "n" in the second item of "s". A name that occurs three times, like "token" or
  // "k7", is listed once.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"a": 1, "b": 2})", {}},
      {R"({"testing": {"enabled": true}, "x": 0, "testing": {"command": "t"}})", {"testing"}},
      {R"({"login": {"token": "a", "token": "b", "token": "c"}})", {"login.token"}},
      {R"({"s": [{"n": 1}, {"n": 2, "n": 3}]})", {"s.1.n"}},
      {R"([{"a": 1, "a": 2}, {"b": {"c": 0, "c": 1}}])", {"0.a", "1.b.c"}},
      {large, {"k7"}},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<std::string> repeated;
    const Json parsed = json::parse(text, repeated);
    EXPECT_EQ(repeated, expected) << text;
    // Asking for the repeated names must not change the value read.
    EXPECT_EQ(parsed, json::parse(text)) << text;
  }
}

TEST(JsonParse, TryParseAnswersTheValue) {
  // The expected value comes from the JSON library's own Json::parse, so the two sides do not
  // share a parser.
  EXPECT_EQ(json::try_parse(R"({"a": [true]})"), Json::parse(R"({"a": [true]})"));
}

TEST(JsonParse, ABoundedParseStopsAtItsValueCount) {
  // Every container and every scalar counts as one value, while member names do not count.
  const json::ParseBounds bounds{.max_depth = 8, .max_values = 6};
  // The array and its five members: six values.
  EXPECT_EQ(json::parse_bounded(R"([1, "", null, {}, 2])", bounds),
            json::parse(R"([1, "", null, {}, 2])"));
  // The array and its six members make seven values, one over the limit.
  EXPECT_THROW(json::parse_bounded(R"([1, "", null, {}, 2, 3])", bounds), json::TooManyValuesError);
  // Also seven: the outer object, the object under "a", the array under "b" with its two empty
  // arrays, and the two numbers.
  EXPECT_THROW(json::parse_bounded(R"({"a": {"b": [[], []]}, "c": 1, "d": 2})", bounds),
               json::TooManyValuesError);
  EXPECT_EQ(json::try_parse_bounded(R"(["", "", "", "", "", ""])", bounds), std::nullopt);
  // Few values but too many levels: the depth limit works independently of the value count and
  // keeps its own error type.
  EXPECT_THROW(json::parse_bounded("[[[[[[[[[1]]]]]]]]]", {.max_depth = 8, .max_values = 100}),
               json::NestingTooDeepError);
}

}  // namespace
