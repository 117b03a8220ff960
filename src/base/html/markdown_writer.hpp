// The line-oriented writer behind html::to_markdown: it joins words with single blanks, collects
// requested line breaks until the next word, and starts every line with the prefixes of the
// blocks it is in ("> " for quotes, the indentation and markers of list items). An empty line
// between two blocks carries only the prefixes both share: none between a list and the quote
// that follows it.
//
//   MarkdownWriter w(budget);
//   w.word("Hello"); w.space(); w.word("world"); w.block(2); w.line("---");
//   w.take() == "Hello world\n\n---"
//
// Every byte written is counted against the conversion's Budget: deep prefixes repeated on many
// lines would otherwise multiply a small page. Internal to src/base/html.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace html::internal {

class Budget;

class MarkdownWriter {
 public:
  // Writing past the budget throws ConversionError.
  explicit MarkdownWriter(Budget& budget) : budget_(&budget) {}

  // Appends `piece` (already in Markdown form, without line breaks) to the current line.
  void word(std::string_view piece);
  // Appends the parts as one piece.
  void word(std::initializer_list<std::string_view> parts);
  // A blank before the next word, unless a line starts there.
  void space();
  // Writes "^" and `word` (letters and digits); if the next piece follows it without a blank and
  // starts with a letter or digit, the word is bracketed instead: "^(1)st".
  void superscript(std::string_view word);
  // Ends the current line with a hard line break ("  " and a new line); each further break in a
  // row adds an empty line.
  void hard_break();
  // At least `count` line breaks (2: an empty line) before the next word; nothing at the start.
  void block(int count);
  // Writes `text` as a whole line of its own, prefixes first; the next word starts a new line.
  void line(std::string_view text);

  // Lines inside the block start with `continuation`; the first one with `marker` in its place
  // when a marker is given (a list item's "- "). Beyond kMaxPrefixes blocks the continuation is
  // left out, so that deep nesting cannot multiply every line.
  static constexpr std::size_t kMaxPrefixes = 8;
  void push_prefix(std::string continuation, std::string marker = {});
  void pop_prefix();

  // Whether a blank came before the first word, and whether one is pending after the last.
  bool began_with_space() const { return began_with_space_; }
  bool ends_with_space() const { return space_ || newlines_ > 0; }
  bool empty() const { return out_.empty(); }
  // Whether the next piece starts a line.
  bool starts_line() const { return out_.empty() || newlines_ > 0 || line_start_; }

  // Room for `bytes` without counting them.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // The text written so far, without trailing line breaks.
  std::string take() { return std::move(out_); }

 private:
  struct Prefix {
    std::string continuation;
    std::string marker;
  };

  // Brackets the superscript just written when `next` would run on from its word.
  void bracket_superscript(std::string_view next);
  void start_piece();
  void append(std::string_view piece);
  void append_blank_line_prefix();

  Budget* budget_;
  std::string out_;
  std::vector<Prefix> prefixes_;
  // The prefixes whose marker is still to be written, in order.
  std::vector<std::size_t> pending_markers_;
  // The continuations of all prefixes, joined, and where each prefix's ends in it.
  std::string continuations_;
  std::vector<std::size_t> continuation_ends_;
  // The fewest prefixes in force since the last piece was written: an empty line before the
  // next piece carries these.
  std::size_t shared_prefixes_ = 0;
  // Where the word of the last superscript starts and ends in out_, while it is the last piece.
  std::size_t superscript_at_ = 0;
  std::size_t superscript_end_ = 0;
  int newlines_ = 0;
  bool space_ = false;
  bool line_start_ = true;
  bool after_break_ = false;  // the pending line breaks are hard breaks
  bool began_with_space_ = false;
};

}  // namespace html::internal
