// Gitignore-style pattern matching ("gitwildmatch"): a list of ignore-file lines compiled once
// into a Matcher that answers, for a relative path, whether the list excludes it.
//
//   gitignore::Matcher m(gitignore::split_lines(text_of_dot_gitignore));
//   m.matches("build/");          // a directory: its path ends in "/"
//   m.matches("src/app/run.log"); // a file
//
// Line rules: the line terminator and surrounding white space are dropped (a trailing "\ "
// keeps its space); blank lines, lines starting with "#", the line "/" and "!" alone do nothing;
// "!" negates; "\" escapes the next character ("a\/b" is a/b); a line whose pattern ends in a
// lone "\" matches nothing, as in git; a pattern ending in "/" matches directories only;
// a pattern without a "/" except a trailing one matches at any depth, any other is anchored to
// the root; "**" spans any number of folders (so does a longer run of stars alone between
// slashes, "***"); "*", "?" and bracket sets ("[a-z]", "[!a]", "[^a]", "[[:digit:]]") stay
// inside one path element. A pattern with an unclosed "[" or an unknown "[:class:]" matches
// nothing.
//
// Path rules: paths use "/" and are relative to the patterns' root; one leading "/" or "./" is
// dropped. The last pattern that matches decides, and a pattern that matches a directory also
// matches everything below it (build/ matches build/obj/x.o, and a/** matches a/ itself); so
// a "!" pattern matching a directory re-includes what lies below it, while a later "!"
// pattern re-includes a file inside an excluded directory (callers that walk a tree prune
// excluded directories, which git does too). "?" and bracket sets take one UTF-8 character.
//
// A Matcher is immutable after construction: one instance may be used from many threads, and
// copies share the compiled patterns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gitignore {

class Matcher {
 public:
  // A matcher without patterns: it matches nothing.
  Matcher();
  // Compiles the lines in order (terminators optional). Never refuses a line: those that are
  // no pattern are skipped (see above).
  explicit Matcher(const std::vector<std::string>& lines);

  // Whether the patterns exclude the path (a directory's path ends in "/").
  [[nodiscard]] bool matches(std::string_view path) const;
  // True when no line is a pattern (all blank, comments or skipped).
  [[nodiscard]] bool empty() const;

 private:
  class Compiled;
  std::shared_ptr<const Compiled> compiled_;  // shared by copies; never changed
};

// Splits text into lines as Python reads a text file: "\n", "\r\n" and "\r" end a line; the
// terminators are dropped; a last line without terminator counts, an empty text has no line.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);

}  // namespace gitignore
