#include "base/html/markdown_writer.hpp"

#include <algorithm>

#include "base/html/budget.hpp"

namespace html::internal {

void MarkdownWriter::append(std::string_view piece) {
  budget_->spend(piece.size());
  out_ += piece;
}

void MarkdownWriter::word(std::string_view piece) {
  if (piece.empty()) return;
  start_piece();
  append(piece);
}

void MarkdownWriter::word(std::initializer_list<std::string_view> parts) {
  bool empty = true;
  for (std::string_view part : parts)
    empty = empty && part.empty();
  if (empty) return;
  start_piece();
  for (std::string_view part : parts)
    append(part);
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
  shared_prefixes_ = prefixes_.size();
}

}  // namespace html::internal
