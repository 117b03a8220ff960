// The work budget of one HTML to Markdown conversion: every token read and every byte written
// (into the Markdown, a table cell, a link's text or any other part built on the way) is counted
// against one number of bytes, so the same page gets the same answer on any machine under any
// load, and a page that would take more is refused where it stood. A stop request is looked at
// every few tokens.
//
//   Budget budget(limits);
//   budget.visit(token.offset);   // per token: counts it, looks at the stop request
//   budget.spend(piece.size());   // per piece written; throws ConversionError past the budget
//
// Internal to src/base/html.
#pragma once

#include <cstddef>
#include <string>

#include "base/html/markdown.hpp"

namespace html::internal {

class Budget {
 public:
  // What one token counts, in bytes.
  static constexpr std::size_t kTokenCost = 4;

  explicit Budget(const Limits& limits) : limits_(limits) {}

  // Counts a token that starts at byte `offset` of the page. Throws ConversionError past the
  // budget or when a stop was requested.
  void visit(std::size_t offset);
  // Counts `bytes` written. Throws ConversionError past the budget.
  void spend(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ > limits_.max_work_bytes) exceeded();
  }

  // Names the part of the page being built, for the message of a refusal ("" when none).
  void set_place(const char* place) { place_ = place; }

  const Limits& limits() const { return limits_; }
  std::size_t spent() const { return spent_; }

 private:
  [[noreturn]] void exceeded() const;

  Limits limits_;
  std::size_t spent_ = 0;
  std::size_t offset_ = 0;
  unsigned tokens_ = 0;
  const char* place_ = "";
};

// "16 MiB", or "1000 bytes" for a size that is not a whole number of MiB.
std::string size_text(std::size_t bytes);

}  // namespace html::internal
