// Tab completion of goal directives after "#" while a workflow waits for goal text or an answer:
// "#" and the typed letters become "#" + the directive name + "(" (directives that take a value)
// or " ", cycling through every name that begins with the typed text.
//
//   DirectiveCompletion directives;
//   InputText box = InputText::at_end("#");
//   directives.handle_tab(box, /*backwards=*/false);    // "#build "
//
// The caller offers the key only in WAITING_FOR_GOAL and WAITING_FOR_TEXT. Loop thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/input/input_text.hpp"

namespace vilmep {

// Where a directive is being typed: the lower-cased text between "#" and the cursor, the "#"
// position and the token's end.
struct DirectiveContext {
  std::u32string prefix_lower;
  std::size_t hash_index = 0;
  std::size_t token_end = 0;
  bool operator==(const DirectiveContext&) const = default;
};

// The last "#" of the cursor's line before the cursor, when it starts the line or follows
// white space and the cursor stands at the end of its token; else none.
std::optional<DirectiveContext> directive_prefix_at_cursor(const InputText& box);

// The directive names that begin with `prefix_lower`, sorted.
std::vector<std::string> compute_directive_candidates(std::u32string_view prefix_lower);

class DirectiveCompletion {
 public:
  // Continues the active session, or starts one at the cursor. Answers true when it took the key.
  bool handle_tab(InputText& box, bool backwards);

  // Before an editing or cursor key: ends the session unless the text at the cursor still has
  // the session's prefix.
  void maybe_reset(const InputText& box);

  void reset();
  bool active() const { return prefix_.has_value() && !candidates_.empty(); }

 private:
  std::size_t apply(std::string_view name, std::size_t hash_index, std::size_t token_end,
                    InputText& box) const;

  std::optional<std::u32string> prefix_;
  std::vector<std::string> candidates_;
  std::size_t index_ = 0;
  std::size_t hash_index_ = 0;
  std::size_t token_end_ = 0;
};

}  // namespace vilmep
