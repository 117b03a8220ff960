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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // What the last pattern that matches the path says: true to exclude, false to re-include
  // ("!"); none when no pattern matches.
  [[nodiscard]] std::optional<bool> decision(std::string_view path) const;
  // True when no line is a pattern (all blank, comments or skipped).
  [[nodiscard]] bool empty() const;

 private:
  class Compiled;
  std::shared_ptr<const Compiled> compiled_;  // shared by copies; never changed
};

// The ignore rules of a whole tree as git reads them: the root's patterns, and below them the
// ignore file of each folder, whose patterns are relative to that folder and win over those of
// the folders above it (the deepest folder with a matching pattern decides; within one file the
// last matching pattern does). A folder's own file does not judge the folder itself.
//
//   gitignore::TreeMatcher tree(root_matcher, [&](std::string_view folder) {
//     return lines_of(root / folder / ".gitignore");   // folder: "a/b/"; no file: no lines
//   });
//   tree.matches("a/b/secret.env");
//
// Each folder's file is read once, the first time a path below it is judged. Safe to use from
// many threads at once (the walk's threads): `read_folder` is called under a lock.
class TreeMatcher {
 public:
  using FolderReader = std::function<std::vector<std::string>(std::string_view folder)>;

  TreeMatcher(Matcher root, FolderReader read_folder);

  // Whether the rules exclude the path (relative to the root; a directory's path ends in "/").
  [[nodiscard]] bool matches(std::string_view path) const;

 private:
  // The matcher of the folder's own file ("a/b/"), read on first use.
  Matcher folder_rules(const std::string& folder) const;

  Matcher root_;
  FolderReader read_folder_;
  mutable std::mutex mutex_;
  mutable std::map<std::string, Matcher, std::less<>> folders_;
};

// Splits text into lines as Python reads a text file: "\n", "\r\n" and "\r" end a line; the
// terminators are dropped; a last line without terminator counts, an empty text has no line.
[[nodiscard]] std::vector<std::string> split_lines(std::string_view text);

}  // namespace gitignore
