// Reading a command line the way a POSIX shell (sh, dash, bash) reads it before running it, for
// code that must decide what a line would run without running it.
//
// The line becomes a list of simple commands: the operators ; & | && || ( ) and line breaks
// separate them wherever they stand, glued to words or not. Each simple command holds its words
// (quotes and backslash-newline continuations removed, as the shell does) and its redirections
// (< <& << > >> >& <> >| with an optional descriptor number, each with its target word). Nothing
// is expanded; instead each word says what the shell would still do to it: parameter expansion
// or command substitution ($name, ${...}, $1, $@, $(...), `...`, and bash's $'...' and $"..."),
// pathname expansion (unquoted * ? [), and whether its matches could begin with "-" or "+" and
// so read as options, and bash's brace expansion ({a,b}, {1..3}).
//
//   auto line = shellwords::parse_command_line("cat a;rm 'b c'");
//   // two commands: {"cat", "a"} and {"rm", "b c"}
//
// A "#" that begins a word (unquoted, not glued to what precedes it) starts a comment up to the
// next line break, as the shell reads it; inside a word ("a#b") it is an ordinary character.
// Line continuations are removed first, so "echo \<newline>#x" is a comment.
// parse_command_line returns nullopt when the shell would not run the line as written: an
// unterminated quote, a backslash at the very end, a NUL byte (comments included), or a
// redirection operator without a target word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellwords {

struct Word {
  std::string text;          // after quote removal
  bool quoted = false;       // some part was quoted or backslash-escaped
  bool expands = false;      // holds a parameter expansion or command substitution
  bool globs = false;        // holds an unquoted *, ? or [
  bool option_glob = false;  // a pattern whose matches may begin with "-" or "+" ("*", "-*"),
                             // but not "--name=*.py", whose matches all keep the option
  bool braces = false;       // holds an unquoted {...} with "," or ".." inside
};

struct Redirection {
  std::string op;  // "<", "<&", "<<", "<<-", "<>", ">", ">>", ">&", ">|"
  Word target;
};

struct SimpleCommand {
  std::vector<Word> words;
  std::vector<Redirection> redirections;
};

// The simple commands of `line` in order, each with at least one word or redirection; nullopt
// when the line cannot be read (see above).
std::optional<std::vector<SimpleCommand>> parse_command_line(std::string_view line);

}  // namespace shellwords
