// JSON with Python's json module as the reference: writers that give json.dumps' bytes, and a
// strict parser that is safe on untrusted input.
//
// Values are nlohmann::ordered_json (members keep their order). The writers reproduce
// json.dumps byte for byte: floats as Python's repr ("20.0", "1e-05"; NaN, Infinity and
// -Infinity when not finite), integers as integers, ensure_ascii's \uXXXX escapes in lower-case
// hex with surrogate pairs above U+FFFF. Strings holding invalid UTF-8 are written with U+FFFD
// in place of each invalid sequence, so invalid bytes never reach the output.
//
//   json::dumps_pretty(j)    json.dumps(j, indent=2)               settings and manifest files
//   json::dumps_line(j)      json.dumps(j)                         ", " and ": " on one line
//   json::dumps_compact(j)   json.dumps(j, separators=(",", ":"))
//   json::dumps_sorted(j)    json.dumps(j, sort_keys=True)         canonical form for hashing
//
// The parser accepts what json.loads accepts (NaN, Infinity and -Infinity too), refuses invalid
// UTF-8 and nesting beyond a depth limit, and reports errors as ParseError with a fixed
// description and the byte offset: an error message never quotes the input, which may be secret.
// A repeated member name keeps its first position and its last value, as a Python dict does.
// Integers beyond the int64/uint64 range are read as floats; a \u escape of a lone surrogate
// becomes U+FFFD.
//
// The writers throw std::invalid_argument for binary and discarded values, which have no JSON
// form. They recurse once per nesting level: values from parse are bounded by its depth limit.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace json {

using Json = nlohmann::ordered_json;

// json.dumps(j, indent=2): members and items one per line indented by two spaces, "," at line
// ends, ": " after names, "[]" and "{}" for empty containers, ASCII only.
std::string dumps_pretty(const Json& j);

// json.dumps(j, ensure_ascii=...): one line, ", " between items and ": " after names.
std::string dumps_line(const Json& j, bool ensure_ascii = true);

// json.dumps(j, separators=(",", ":"), ensure_ascii=...).
std::string dumps_compact(const Json& j, bool ensure_ascii = true);

// json.dumps(j, sort_keys=True): as dumps_line (ASCII only) with the members of every object
// sorted by code point.
std::string dumps_sorted(const Json& j);

// bool(value) in Python: false for null, false, zero, "", [] and {}; true otherwise.
bool is_truthy(const Json& j);

// Thrown by parse: what() is "invalid JSON: <description> at byte <offset>".
class ParseError : public std::runtime_error {
 public:
  ParseError(std::string_view description, std::size_t offset);
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// The ParseError of a document that nests arrays and objects deeper than the reader's limit: the
// text may well be JSON, so callers that tell syntax errors from other failures catch it first.
class NestingTooDeepError : public ParseError {
 public:
  using ParseError::ParseError;
};

// Parses one JSON document (surrounding whitespace allowed). Throws ParseError when the text is
// not JSON or holds invalid UTF-8, and NestingTooDeepError when it nests arrays and objects
// deeper than max_depth.
Json parse(std::string_view text, std::size_t max_depth = 64);

// As parse, and adds to `repeated` the path of each member the document names more than once,
// once each, in the order the repeats are met: the names of the objects down to it and the
// positions of array items, joined by "." ("testing", "servers.0.name").
Json parse(std::string_view text, std::vector<std::string>& repeated, std::size_t max_depth = 64);

// As parse, with nullopt instead of a ParseError.
std::optional<Json> try_parse(std::string_view text, std::size_t max_depth = 64);

}  // namespace json
