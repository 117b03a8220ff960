// A gumbo parse held to a budget of memory, time and a stop request. Gumbo builds some trees in
// quadratic time and memory (formatting elements that every new paragraph reopens, tens of
// thousands of nested elements), and it offers no way to stop it; but every block it allocates
// comes through the allocator given here, which abandons the parse at its next allocation once a
// bound is passed, and frees everything the parse had allocated.
//
//   Budget budget(limits);                       // the bounds of one conversion
//   ParsedDocument doc(html_text, budget);       // throws ConversionError
//   walk(doc.root());  budget.check();           // the converter checks the same budget
//
// Internal to src/base/html.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <gumbo.h>

#include "base/html/markdown.hpp"

namespace html::internal {

// The bounds of one conversion, with the deadline fixed when it starts.
class Budget {
 public:
  explicit Budget(const Limits& limits);

  // Throws ConversionError when the time is up or a stop was requested.
  void check() const;
  // Whether check() would throw.
  bool exhausted() const noexcept;

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::chrono::steady_clock::time_point deadline_;
};

// "16 MiB", or "1000 bytes" for a size that is not a whole number of MiB.
std::string size_text(std::size_t bytes);

// The message of a conversion that ran out of time or was stopped.
std::string out_of_time_message(const Limits& limits);

// A parsed document; its memory is freed with it.
class ParsedDocument {
 public:
  // Parses `text` (any bytes: invalid UTF-8 is read as U+FFFD). Throws ConversionError when the
  // parser needs more than the budget's max_parser_bytes, runs out of time or is stopped.
  ParsedDocument(std::string_view text, const Budget& budget);
  ~ParsedDocument();
  ParsedDocument(const ParsedDocument&) = delete;
  ParsedDocument& operator=(const ParsedDocument&) = delete;

  const GumboNode* root() const { return output_->document; }

 private:
  struct Arena;

  std::unique_ptr<Arena> arena_;
  std::string buffer_;
  GumboOutput* output_ = nullptr;
};

}  // namespace html::internal
