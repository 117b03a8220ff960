#include "base/html/markdown_writer.hpp"

#include <algorithm>

#include "base/html/bounded_parse.hpp"
#include "base/html/markdown.hpp"

namespace html::internal {

void MarkdownWriter::word(std::string_view piece) {
  if (piece.empty()) return;
  start_piece();
  out_ += piece;
  check_size();
}

void MarkdownWriter::word(std::initializer_list<std::string_view> parts) {
  bool empty = true;
  for (std::string_view part : parts)
    empty = empty && part.empty();
  if (empty) return;
  start_piece();
  for (std::string_view part : parts)
    out_ += part;
  check_size();
}

void MarkdownWriter::space() {
  if (out_.empty()) {
    began_with_space_ = true;
    return;
  }
  if (newlines_ == 0 && !line_start_) space_ = true;
}

void MarkdownWriter::hard_break() {
  if (out_.empty() || newlines_ > 0 || line_start_) return;
  out_ += "  ";
  newlines_ = 1;
  space_ = false;
}

void MarkdownWriter::block(int count) {
  if (out_.empty()) return;
  newlines_ = std::max(newlines_, count);
  space_ = false;
}

void MarkdownWriter::line(std::string_view text) {
  start_piece();
  if (text.empty()) {
    while (!out_.empty() && out_.back() == ' ')
      out_.pop_back();
  }
  out_ += text;
  newlines_ = 1;
  check_size();
}

void MarkdownWriter::push_prefix(std::string continuation, std::string marker) {
  prefixes_.push_back({std::move(continuation), std::move(marker)});
}

void MarkdownWriter::pop_prefix() {
  if (!prefixes_.empty()) prefixes_.pop_back();
}

std::string MarkdownWriter::blank_line_prefix() const {
  std::string prefix;
  for (const Prefix& p : prefixes_)
    prefix += p.continuation;
  while (!prefix.empty() && prefix.back() == ' ')
    prefix.pop_back();
  return prefix;
}

void MarkdownWriter::check_size() const {
  if (out_.size() > max_bytes_) {
    throw ConversionError("the Markdown would be longer than " + size_text(max_bytes_));
  }
}

void MarkdownWriter::start_piece() {
  if (newlines_ > 0 && !out_.empty()) {
    for (int i = 0; i < newlines_; ++i) {
      out_ += '\n';
      if (i + 1 < newlines_) out_ += blank_line_prefix();
    }
    line_start_ = true;
  }
  newlines_ = 0;
  if (line_start_) {
    for (Prefix& p : prefixes_) {
      out_ += p.marker.empty() ? p.continuation : p.marker;
      p.marker.clear();
    }
    line_start_ = false;
    check_size();
  } else if (space_) {
    out_ += ' ';
  }
  space_ = false;
}

}  // namespace html::internal
