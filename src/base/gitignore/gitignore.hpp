// Gitignore-style pattern matching ("gitwildmatch"): a list of ignore-file lines compiled once
// into a Matcher that answers, for a relative path, whether the list excludes it.
//
//   gitignore::Matcher m(gitignore::split_lines(text_of_dot_gitignore));
//   m.matches("build/");          // a directory: its path ends in "/"
//   m.matches("src/app/run.log"); // a file
//
// Line rules: the line terminator and surrounding white space are dropped (a trailing "\ "
// keeps its space), unless the lines are read as git reads them (Reading::exact_lines with
// git_pattern_lines: only unescaped trailing spaces go); blank lines, lines starting with "#", the line "/" and "!" alone do nothing;
// "!" negates; "\" escapes the next character ("a\/b" is a/b); a line whose pattern ends in a
// lone "\" matches nothing, as in git; a pattern ending in "/" matches directories only;
// a pattern without a "/" except a trailing one matches at any depth, any other is anchored to
// the root; "**" spans any number of folders (so does a longer run of stars alone between
// slashes, "***"), and "bar/**/" names the folders below bar; "*", "?" and bracket sets ("[a-z]",
// "[!a]", "[^a]", "[[:digit:]]") stay inside one path element. A pattern with an unclosed "[" or
// an unknown "[:class:]" matches nothing. A file's text loses a leading byte-order mark before it
// is split into lines (pattern_lines).
//
// Path rules (the prefix reading of matches() and decision(); walk_decision() reads patterns as git
// does, see there): paths use "/" and are relative to the patterns' root; one leading "/" or "./"
// is dropped. The last pattern that matches decides, and a pattern that matches a directory also
// matches everything below it (build/ matches build/obj/x.o, and a/** matches a/ itself); so
// a "!" pattern matching a directory re-includes what lies below it, while a later "!"
// pattern re-includes a file inside an excluded directory (callers that walk a tree prune
// excluded directories, which git does too). "?" and bracket sets take one UTF-8 character.
//
// With Reading::ignore_case, names are compared without regard to ASCII case, as git does under
// core.ignorecase ("[[:upper:]]" and "[[:lower:]]" then take any letter).
//
// A Matcher is immutable after construction: one instance may be used from many threads, and
// copies share the compiled patterns.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gitignore {

// What judging paths in the exact reading took, for tests of its cost.
struct WalkCost {
  std::size_t names_judged = 0;   // last names looked up in one list's index
  std::size_t paths_matched = 0;  // whole-path patterns tried
};

// How a Matcher reads its lines and compares names.
struct Reading {
  bool exact_lines = false;  // lines as git_pattern_lines gives them, taken as they are
  bool ignore_case = false;  // core.ignorecase
};

class Matcher {
 public:
  // A matcher without patterns: it matches nothing.
  Matcher();
  // Compiles the lines in order (terminators optional). Never refuses a line: those that are
  // no pattern are skipped (see above).
  explicit Matcher(const std::vector<std::string>& lines, Reading reading = {});

  // Whether the patterns exclude the path (a directory's path ends in "/").
  [[nodiscard]] bool matches(std::string_view path) const;
  // What the last pattern that matches the path says: true to exclude, false to re-include
  // ("!"); none when no pattern matches.
  [[nodiscard]] std::optional<bool> decision(std::string_view path) const;
  // The same in git's exact reading, for a walk that judges each entry of a folder once and
  // never enters an excluded folder: a pattern without a "/" (but a trailing one) meets the
  // path's last name only, any other the whole path ("foo/**" takes what lies below foo, not
  // foo itself; "bar/**/" the folders below bar). `elements` is the number of names in `path`.
  [[nodiscard]] std::optional<bool> walk_decision(std::string_view path, std::size_t elements,
                                                  WalkCost* cost = nullptr) const;
  // True when no line is a pattern (all blank, comments or skipped).
  [[nodiscard]] bool empty() const;

 private:
  class Compiled;
  std::shared_ptr<const Compiled> compiled_;  // shared by copies; never changed
};

// The ignore rules in force in one folder of a tree walk, as git applies them. An entry of the
// folder is judged by the ignore file of each folder from its own up to the root's, deepest
// first, each counting its patterns from its own folder: the deepest file with a matching
// pattern decides, and within one file the last matching pattern does. Before them come lists
// that win over every file (`first`: a user's own list), after them lists that lose to every
// file (`last`: git's info/exclude and core.excludesFile), each judging the path as seen from
// its own folder (`Outer::prefix`, "" for the root). The folders' own files are read with
// `reading`. Patterns are read exactly as git reads them
// (Matcher::walk_decision): the walk judges each entry once and never enters a folder the rules
// exclude, so nothing below such a folder comes back, whatever a later "!" says.
//
//   auto rules = gitignore::WalkRules::root({user_list}, root_file, {{info_exclude, ""}});
//   auto src = rules->enter("src/", lines_of_src_dot_gitignore);
//   src->excluded("src/a.log");   // an entry of src/
//
// Judging an entry costs one look at its last name per ignore file above it, plus the
// patterns that name whole paths of its depth, whatever the length of its path. Immutable:
// folders may be entered and judged from many threads at once.
class WalkRules {
 public:
  struct Outer {
    Matcher rules;
    std::string prefix;  // the root's path as the list's own folder sees it ("sub/" or "")
  };

  // The rules of the root folder, with `root_file`'s patterns counting from the root.
  static std::shared_ptr<const WalkRules> root(std::vector<Matcher> first, Matcher root_file,
                                               std::vector<Outer> last, Reading reading = {});

  // The rules of the subfolder `folder` ("a/b/", relative to the root) of this folder, with
  // `own` the lines of its own ignore file (none: it has none).
  [[nodiscard]] std::shared_ptr<const WalkRules> enter(std::string_view folder,
                                                       const std::vector<std::string>& own) const;

  // What the rules say of the entry `path` of this folder (relative to the root; a folder's
  // path ends in "/"): true to leave it out, false to keep it; none when no pattern matches.
  [[nodiscard]] std::optional<bool> decision(std::string_view path, WalkCost* cost = nullptr) const;
  [[nodiscard]] bool excluded(std::string_view path) const {
    return decision(path).value_or(false);
  }

 private:
  struct Shared {
    std::vector<Matcher> first;
    std::vector<Outer> last;
    std::vector<std::size_t> last_depths;  // names in each Outer::prefix
    Reading reading;                       // of the folders' own files
  };
  // A folder's own file, and the nearest folder above with one.
  struct Level {
    Matcher rules;
    std::size_t prefix = 0;  // length of the folder's path
    std::size_t depth = 0;   // names in the folder's path
    std::shared_ptr<const Level> above;
  };

  WalkRules(std::shared_ptr<const Shared> shared, std::shared_ptr<const Level> level,
            std::size_t depth)
      : shared_(std::move(shared)), level_(std::move(level)), depth_(depth) {}

  std::shared_ptr<const Shared> shared_;
  std::shared_ptr<const Level> level_;  // deepest first; null when no file has patterns
  std::size_t depth_;                   // names in this folder's path
};

// Splits text into lines as Python reads a text file: "\n", "\r\n" and "\r" end a line; the
// terminators are dropped; a last line without terminator counts, an empty text has no line.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);

// The lines of an ignore file's text as git reads them: split_lines after a leading UTF-8
// byte-order mark, which is no part of the first line.
[[nodiscard]] std::vector<std::string> pattern_lines(std::string_view text);

// The lines of an ignore file's text exactly as git reads them, for Reading::exact_lines: a
// leading byte-order mark dropped; split at "\n" only, one "\r" before it (or at the end)
// dropped; the spaces that end a line dropped unless the first is escaped ("a\ " keeps one,
// "a\  " too); leading white space, a trailing tab and a lone "\r" inside kept; a line ends at a
// NUL byte.
[[nodiscard]] std::vector<std::string> git_pattern_lines(std::string_view text);

}  // namespace gitignore
