// A strict reader and a plain writer for the TOML that toolchains keep their settings in (cargo's
// config.toml, mise's config.toml, poetry's config.toml): tables, arrays of tables, dotted and
// quoted keys, inline tables, arrays, strings of the four kinds, integers, floats and booleans.
// Dates and times are not read. A document that breaks the grammar (a key defined twice, an
// unclosed string, a bad escape) or holds what is not read is refused whole: a caller that
// filters secrets out of it shows nothing of what it cannot read.
//
//   std::optional<toml::Value> doc = toml::parse(text);       // none: refused
//   std::string again = toml::write(*doc);                     // one dotted key per value
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toml {

struct Member;

struct Value {
  enum class Kind { kString, kInteger, kFloat, kBoolean, kArray, kTable };
  Kind kind = Kind::kTable;
  // A string's content; a number or boolean as written (underscores kept).
  std::string text;
  std::vector<Value> items;     // kArray
  bool of_tables = false;       // kArray: made by [[name]] headers, which may add to it
  std::vector<Member> members;  // kTable, in the document's order

  // The member `key` of a table; null when there is none.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// The document `text` as its root table; none when it is refused.
std::optional<Value> parse(std::string_view text);

// The table `root` as a document: every value that is not a table on a line of its own under its
// full dotted key, in order (an array of tables as an array of inline tables). Reads back as the
// same tables.
std::string write(const Value& root);

}  // namespace toml
