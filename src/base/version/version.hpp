// Release versions as the public package index orders them: an optional epoch ("1!"), numeric
// release segments ("2.10.1"), then optional pre-release ("a1", "b2", "rc3"), post-release
// (".post1", "-1") and development release (".dev4") parts, and a local label ("+ubuntu.1").
//
//   version::Version v = version::parse("1.0rc1");
//   version::parse("1.0.dev0") < version::parse("1.0a0")     // development first
//   version::parse("1.0") == version::parse("1.0.0")         // trailing zeros do not count
//
// Spelling is forgiving as the scheme allows: any letter case, a leading "v", surrounding
// whitespace, "-", "_" or "." between parts, "alpha"/"beta"/"c"/"pre"/"preview" for
// "a"/"b"/"rc", "rev"/"r" for "post", and a missing number meaning 0. Numbers have no size limit.
#pragma once

#include <compare>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace version {

// A text the scheme rejects. The message quotes the text.
class InvalidVersion : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A parsed version. Numbers are kept as decimal digits without leading zeros.
struct Version {
  std::string epoch = "0";
  std::vector<std::string> release;
  std::optional<std::pair<std::string, std::string>> pre;  // ("a" | "b" | "rc", number)
  std::optional<std::string> post;
  std::optional<std::string> dev;
  std::vector<std::string> local;  // lower-case parts

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Throws InvalidVersion when `text` is not a version of the scheme.
Version parse(std::string_view text);

}  // namespace version
