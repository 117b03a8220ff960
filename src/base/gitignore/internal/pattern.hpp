// One compiled ignore pattern and the reading of one ignore-file line into it.
//
// A pattern is a chain of element globs, cut into chunks where an inner "**" stands (any run
// of folders), optionally preceded by a leading "**" (any depth) and followed by a tail: either
// nothing more or anything below ("foo" matches foo and foo/x), or something below that is
// required ("foo/" and "foo/**" match foo/ and foo/x, not the file foo). That is the prefix
// reading, in which a pattern that matches a folder matches everything below it. The exact
// reading is git's own, for a walk that judges each entry once and never enters an excluded
// folder: the pattern must match the whole path ("foo/**" matches foo/x, not foo/; "foo/"
// matches only the folder foo/). Internal to gitignore.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "base/gitignore/internal/glob.hpp"

namespace gitignore::internal {

struct Unit {
  bool after_slash = false;  // a "/" precedes the element
  Glob glob;
};

struct Pattern {
  enum class Special {
    kNone,
    kEverything,  // "**": every path
    kNested,      // "**/": every path holding a "/" (all but the files at the top)
  };

  Special special = Special::kNone;
  bool negated = false;
  bool any_depth = false;                 // leading "**": the first chunk may start at any element
  bool below_required = false;            // the match must be followed by "/"
  bool dir_only = false;                  // the line ended in "/": it names folders only
  std::vector<std::vector<Unit>> chunks;  // separated by inner "**"
  // The fewest names a path it matches exactly has, and whether that is also the most (no
  // "**" anywhere).
  std::size_t min_elements = 0;
  bool fixed_elements = false;

  // The prefix reading (a folder's path ends in "/").
  [[nodiscard]] bool matches(std::string_view path) const { return matches(path, false); }
  // The prefix reading, or the exact one.
  [[nodiscard]] bool matches(std::string_view path, bool exact) const;
  // One element glob at any depth that matches an element followed by anything or by "/" only
  // (never one that requires something below it): whether the pattern has that form, and its
  // glob.
  [[nodiscard]] const Glob* element_glob() const;
  // The longest fixed element every matching path holds ("generated" for
  // "**/generated/**/*.c"); empty when there is none.
  [[nodiscard]] std::string_view required_element() const;
};

// Reads one line: nullopt for blank lines, comments, "/", "!" alone and a line whose pattern
// ends in a lone backslash (lines git skips or never matches). `exact`: the line is taken as it
// is (git_pattern_lines made it); else its terminator and the white space around it go.
std::optional<Pattern> parse_line(std::string_view line, bool exact);

}  // namespace gitignore::internal
