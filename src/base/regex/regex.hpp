// Regular expressions with Python's `re` syntax and Unicode semantics, on PCRE2.
//
// A Regex is compiled once (UTF and UCP always, JIT when the machine has it) and can then be
// searched from any number of threads at once. Text that is not valid UTF-8 never matches.
//
//   auto re = regex::Regex::compile(R"(^\s*\bpytest\b)", {.caseless = true});
//   if (re && re->search("  PYTEST -x")) ...
//
// compile returns nullopt for a pattern PCRE2 refuses; nothing here throws on bad input.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace regex {

struct Flags {
  bool caseless = false;
};

class Regex {
 public:
  // The compiled pattern; nullopt when it does not compile.
  static std::optional<Regex> compile(std::string_view pattern, Flags flags = {});

  // True when the pattern matches somewhere in `text` (a match at the start only when the
  // pattern anchors itself with ^ or \A). False for text that is not valid UTF-8.
  bool search(std::string_view text) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace regex
