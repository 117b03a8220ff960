// The writers against Python's json.dumps: every expected text below was produced by CPython
// 3.11 from the same document.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

namespace {

using json::Json;

// The documents are read with nlohmann's own parser, so these tests do not lean on ours.
Json doc(const std::string& text) {
  return Json::parse(text);
}

// Holds every kind of value the writers meet, with empty and nested containers and a non-ASCII
// name. The first case of the one-line test repeats this text, so a change here does not reach
// that test.
constexpr const char* kMain =
    R"({"name": "vilmep", "version": 1, "ratio": 20.0, "small": 1e-05, "big": 1e16, "neg": -0.0, "ok": true, "none": null, "list": [1, 2.5, "x"], "empty_list": [], "empty_obj": {}, "nested": {"a": [{"b": []}, 3]}, "é": "😀"})";

TEST(JsonWrite, PrettyMatchesIndentTwo) {
  // Empty containers stay closed on one line at any depth, while one with a member always breaks.
  // 1e16 is written as 1e+16, 20.0 keeps its ".0" and so remains a float when read again, and
  // non-ASCII text is escaped here.
  EXPECT_EQ(json::dumps_pretty(doc(kMain)),
            R"({
  "name": "vilmep",
  "version": 1,
  "ratio": 20.0,
  "small": 1e-05,
  "big": 1e+16,
  "neg": -0.0,
  "ok": true,
  "none": null,
  "list": [
    1,
    2.5,
    "x"
  ],
  "empty_list": [],
  "empty_obj": {},
  "nested": {
    "a": [
      {
        "b": []
      },
      3
    ]
  },
  "\u00e9": "\ud83d\ude00"
})");
  // The top level follows the same rule: [] and {} stay as they are, and only the outer array of
  // [[]] is broken over lines.
  const std::vector<std::pair<std::string, std::string>> small = {
      {R"([])", R"([])"},
      {R"({})", R"({})"},
      {R"("x")", R"("x")"},
      {R"([[]])", R"([
  []
])"},
      {R"({"a": {}})", R"({
  "a": {}
})"},
  };
  for (const auto& [text, expected] : small) {
    EXPECT_EQ(json::dumps_pretty(doc(text)), expected) << text;
  }
}

// One document and its five written forms, filled by position, so the order of the fields must
// match the table below. The line and compact forms differ only in the spaces after commas and
// colons, and the utf8 forms only in leaving non-ASCII characters as they are.
struct FormsCase {
  std::string document;
  std::string line;
  std::string line_utf8;
  std::string compact;
  std::string compact_utf8;
  std::string sorted;
};

TEST(JsonWrite, OneLineCompactAndSortedForms) {
  const std::vector<FormsCase> cases = {
      {R"({"name": "vilmep", "version": 1, "ratio": 20.0, "small": 1e-05, "big": 1e16, "neg": -0.0, "ok": true, "none": null, "list": [1, 2.5, "x"], "empty_list": [], "empty_obj": {}, "nested": {"a": [{"b": []}, 3]}, "é": "😀"})",
       R"({"name": "vilmep", "version": 1, "ratio": 20.0, "small": 1e-05, "big": 1e+16, "neg": -0.0, "ok": true, "none": null, "list": [1, 2.5, "x"], "empty_list": [], "empty_obj": {}, "nested": {"a": [{"b": []}, 3]}, "\u00e9": "\ud83d\ude00"})",
       R"({"name": "vilmep", "version": 1, "ratio": 20.0, "small": 1e-05, "big": 1e+16, "neg": -0.0, "ok": true, "none": null, "list": [1, 2.5, "x"], "empty_list": [], "empty_obj": {}, "nested": {"a": [{"b": []}, 3]}, "é": "😀"})",
       R"({"name":"vilmep","version":1,"ratio":20.0,"small":1e-05,"big":1e+16,"neg":-0.0,"ok":true,"none":null,"list":[1,2.5,"x"],"empty_list":[],"empty_obj":{},"nested":{"a":[{"b":[]},3]},"\u00e9":"\ud83d\ude00"})",
       R"({"name":"vilmep","version":1,"ratio":20.0,"small":1e-05,"big":1e+16,"neg":-0.0,"ok":true,"none":null,"list":[1,2.5,"x"],"empty_list":[],"empty_obj":{},"nested":{"a":[{"b":[]},3]},"é":"😀"})",
       R"({"big": 1e+16, "empty_list": [], "empty_obj": {}, "list": [1, 2.5, "x"], "name": "vilmep", "neg": -0.0, "nested": {"a": [{"b": []}, 3]}, "none": null, "ok": true, "ratio": 20.0, "small": 1e-05, "version": 1, "\u00e9": "\ud83d\ude00"})"},
      {R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615, 1e2, 123456789012345678901234567890.0, true, false, null])",
       R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615, 100.0, 1.2345678901234568e+29, true, false, null])",
       R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615, 100.0, 1.2345678901234568e+29, true, false, null])",
       R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,100.0,1.2345678901234568e+29,true,false,null])",
       R"([0,-1,9223372036854775807,-9223372036854775808,18446744073709551615,100.0,1.2345678901234568e+29,true,false,null])",
       R"([0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615, 100.0, 1.2345678901234568e+29, true, false, null])"},
      {R"({"b": 1, "a": {"é": 1, "z": 2, "A": 3}, "😀": 1, "\uffff": 2, "": 0, "B": [{"y": 1, "x": 2}]})",
       R"({"b": 1, "a": {"\u00e9": 1, "z": 2, "A": 3}, "\ud83d\ude00": 1, "\uffff": 2, "": 0, "B": [{"y": 1, "x": 2}]})",
       "{\"b\": 1, \"a\": {\"é\": 1, \"z\": 2, \"A\": 3}, \"😀\": 1, \"\xef\xbf\xbf\": 2, \"\": 0, "
       "\"B\": [{\"y\": 1, \"x\": 2}]}",
       R"({"b":1,"a":{"\u00e9":1,"z":2,"A":3},"\ud83d\ude00":1,"\uffff":2,"":0,"B":[{"y":1,"x":2}]})",
       "{\"b\":1,\"a\":{\"é\":1,\"z\":2,\"A\":3},\"😀\":1,\"\xef\xbf\xbf\":2,\"\":0,\"B\":[{\"y\":1,"
       "\"x\":2}]}",
       R"({"": 0, "B": [{"x": 2, "y": 1}], "a": {"A": 3, "z": 2, "\u00e9": 1}, "b": 1, "\uffff": 2, "\ud83d\ude00": 1})"},
  };
  for (const FormsCase& c : cases) {
    SCOPED_TRACE(c.document);
    const Json j = doc(c.document);
    EXPECT_EQ(json::dumps_line(j), c.line);
    // Escaping non-ASCII characters is the default, and plain UTF-8 has to be asked for.
    EXPECT_EQ(json::dumps_line(j, /*ensure_ascii=*/false), c.line_utf8);
    EXPECT_EQ(json::dumps_compact(j), c.compact);
    EXPECT_EQ(json::dumps_compact(j, /*ensure_ascii=*/false), c.compact_utf8);
    EXPECT_EQ(json::dumps_sorted(j), c.sorted);
  }
}

TEST(JsonWrite, EscapesStringsLikePython) {
  // text, json.dumps(text), json.dumps(text, ensure_ascii=False)
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"quote\" back\\ slash/", R"("quote\" back\\ slash/")", R"("quote\" back\\ slash/")"},
      {"\n\r\t\x08\x0c", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\x00\x1f\x7f", 3), R"("\u0000\u001f\u007f")", "\"\\u0000\\u001f\x7f\""},
      {"é€😀", R"("\u00e9\u20ac\ud83d\ude00")", R"("é€😀")"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xc2\x85", R"("\u2028\u2029\ufeff\u0085")",
       "\"\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xc2\x85\""},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")", "\"\xf4\x8f\xbf\xbf\""},
      {"plain ascii ~", R"("plain ascii ~")", R"("plain ascii ~")"},
  };
  for (const auto& [text, ascii, utf8] : cases) {
    EXPECT_EQ(json::dumps_line(Json(text)), ascii);
    EXPECT_EQ(json::dumps_line(Json(text), /*ensure_ascii=*/false), utf8);
  }
}

TEST(JsonWrite, NonFiniteFloatsAreWrittenAsPythonDoes) {
  // Built from doubles because standard JSON text has no spelling for these values, and the
  // library's own parser behind doc() would refuse them. An int beside them shows that 20.0 keeps
  // its point while 7 gains none.
  const Json j = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                  -std::numeric_limits<double>::infinity(), 20.0, 7};
  EXPECT_EQ(json::dumps_line(j), "[NaN, Infinity, -Infinity, 20.0, 7]");
}

TEST(JsonWrite, InvalidUtf8NeverReachesTheOutput) {
  Json j = Json::object();
  // The bytes e2 82 begin a three-byte character that "z" cuts short. Together they become one
  // U+FFFD and the "z" is kept, while c0, which UTF-8 never uses, gets its own. Names are repaired
  // in the same way as values.
  j["bad\xffkey"] = std::string("a\xe2\x82z\xc0");
  EXPECT_EQ(json::dumps_line(j), R"({"bad\ufffdkey": "a\ufffdz\ufffd"})");
  // With ensure_ascii off the text is not escaped, but the invalid bytes still have to be
  // replaced, not copied through.
  EXPECT_EQ(json::dumps_compact(j, /*ensure_ascii=*/false),
            "{\"bad\uFFFDkey\":\"a\uFFFDz\uFFFD\"}");
  EXPECT_EQ(json::dumps_sorted(j), R"({"bad\ufffdkey": "a\ufffdz\ufffd"})");
}

TEST(JsonWrite, BinaryValuesAreRefused) {
  // A binary value can only be built in code, as no JSON text yields one. It sits inside an object
  // here, so the writer meets it after it has started and must still throw instead of returning
  // partial text.
  const Json j = {{"data", Json::binary({1, 2, 3})}};
  EXPECT_THROW(json::dumps_line(j), std::invalid_argument);
  EXPECT_THROW(json::dumps_pretty(j), std::invalid_argument);
}

}  // namespace
