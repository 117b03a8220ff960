/*
 * Line breaks are counted and blanks noted when asked for, and reach the text only with the next
 * piece, so requests in a row merge into one gap. A piece first settles whether the superscript
 * before it needs brackets, then start_piece() turns the pending state into breaks, prefixes or a
 * blank, and then append() adds the text. The order matters because start_piece() clears the flags
 * that the superscript check reads.
 */
#include "base/html/markdown_writer.hpp"

#include <algorithm>

#include "base/html/budget.hpp"

namespace html::internal {

// The budget is charged first, so a piece that goes past it throws before the text grows.
void MarkdownWriter::append(std::string_view piece) {
  budget_->spend(piece.size());
  out_ += piece;
}

namespace {

bool is_word_start(std::string_view piece) {
  if (piece.empty()) return false;
  const auto c = static_cast<unsigned char>(piece.front());
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

}  // namespace

// For "^1" followed by "st", superscript_at_ is 1 and superscript_end_ is 2: "(" goes in at 1 and
// ")" at the end, giving "^(1)". An end of 0 means that no superscript is waiting.
void MarkdownWriter::bracket_superscript(std::string_view next) {
  if (superscript_end_ == 0) return;
  const bool runs_on = superscript_end_ == out_.size() && !space_ && newlines_ == 0;
  if (runs_on && is_word_start(next)) {
    budget_->spend(1);
    out_.insert(superscript_at_, 1, '(');
    append(")");
  }
  superscript_end_ = 0;
}

void MarkdownWriter::word(std::string_view piece) {
  if (piece.empty()) return;
  bracket_superscript(piece);
  start_piece();
  append(piece);
}

void MarkdownWriter::word(std::initializer_list<std::string_view> parts) {
  std::string_view first;
  for (std::string_view part : parts) {
    if (first.empty()) first = part;
  }
  if (first.empty()) return;
  bracket_superscript(first);
  start_piece();
  for (std::string_view part : parts)
    append(part);
}

void MarkdownWriter::superscript(std::string_view word) {
  if (word.empty()) return;
  bracket_superscript(word);
  start_piece();
  append("^");
  superscript_at_ = out_.size();
  append(word);
  superscript_end_ = out_.size();
}

void MarkdownWriter::space() {
  if (out_.empty()) {
    began_with_space_ = true;
    return;
  }
  if (newlines_ == 0 && !line_start_) space_ = true;
}

void MarkdownWriter::hard_break() {
  if (out_.empty() || line_start_) return;
  if (newlines_ > 0) {
    if (after_break_) ++newlines_;
    return;
  }
  append("  ");
  newlines_ = 1;
  space_ = false;
  after_break_ = true;
}

void MarkdownWriter::block(int count) {
  if (out_.empty()) return;
  // The larger request wins: block(1) and then block(2) leave 2 breaks, not 3. With after_break_
  // cleared, a hard break that follows adds nothing to them.
  newlines_ = std::max(newlines_, count);
  space_ = false;
  after_break_ = false;
}

void MarkdownWriter::line(std::string_view text) {
  start_piece();
  if (text.empty()) {
    while (!out_.empty() && out_.back() == ' ')
      out_.pop_back();
  }
  append(text);
  newlines_ = 1;
}

void MarkdownWriter::push_prefix(std::string continuation, std::string marker) {
  if (prefixes_.size() >= kMaxPrefixes) continuation.clear();
  if (!marker.empty()) pending_markers_.push_back(prefixes_.size());
  continuations_ += continuation;
  continuation_ends_.push_back(continuations_.size());
  prefixes_.push_back({std::move(continuation), std::move(marker)});
}

void MarkdownWriter::pop_prefix() {
  if (prefixes_.empty()) return;
  // Markers become pending in nesting order, so an unwritten marker of the innermost prefix is the
  // last entry.
  if (!prefixes_.back().marker.empty()) pending_markers_.pop_back();
  continuations_.resize(continuations_.size() - prefixes_.back().continuation.size());
  continuation_ends_.pop_back();
  prefixes_.pop_back();
  shared_prefixes_ = std::min(shared_prefixes_, prefixes_.size());
}

void MarkdownWriter::append_blank_line_prefix() {
  const std::size_t count = std::min(shared_prefixes_, prefixes_.size());
  std::string_view prefix(continuations_);
  prefix = prefix.substr(0, count == 0 ? 0 : continuation_ends_[count - 1]);
  while (!prefix.empty() && prefix.back() == ' ')
    prefix.remove_suffix(1);
  append(prefix);
}

void MarkdownWriter::start_piece() {
  if (newlines_ > 0 && !out_.empty()) {
    // Two pending breaks inside a shared quote give "\n", ">" and "\n"; the prefixes of the new
    // line itself follow below.
    for (int i = 0; i < newlines_; ++i) {
      append("\n");
      if (i + 1 < newlines_) append_blank_line_prefix();
    }
    line_start_ = true;
  }
  newlines_ = 0;
  after_break_ = false;
  if (line_start_ && pending_markers_.empty()) {
    append(continuations_);
    line_start_ = false;
  } else if (line_start_) {
    // Only the first kMaxPrefixes have a continuation: the rest cost nothing on later lines.
    const std::size_t shown = std::min(prefixes_.size(), kMaxPrefixes);
    for (std::size_t i = 0; i < shown; ++i) {
      Prefix& p = prefixes_[i];
      append(p.marker.empty() ? p.continuation : p.marker);
      p.marker.clear();
    }
    for (std::size_t i : pending_markers_) {
      if (i < shown) continue;
      append(prefixes_[i].marker);
      prefixes_[i].marker.clear();
    }
    pending_markers_.clear();
    line_start_ = false;
  } else if (space_) {
    append(" ");
  }
  space_ = false;
  // Set only after the empty lines are written, since they need the lower count that pop_prefix()
  // left.
  shared_prefixes_ = prefixes_.size();
}

}  // namespace html::internal
