/*
 * Completes the directive name after a "#" and cycles through the alternatives on repeated
 * presses. The first press finds the token at the cursor, collects the matching names and records
 * where the token starts and ends. Each press replaces that recorded range and stores its new end
 * for the next one, so the positions hold only while nobody else edits the text; maybe_reset and
 * reset end the session before that happens.
 */
#include "vilmep/input/directive_completion.hpp"

#include <algorithm>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/env.hpp"
#include "vilmep/input/command_completion.hpp"

namespace vilmep {
namespace {

// The last "#" of the cursor's line before the cursor, when it starts the line or follows white
// space; an earlier "#" is not tried.
std::optional<std::size_t> hash_candidate_position(std::u32string_view text, std::size_t cursor) {
  const std::u32string_view before = text.substr(0, cursor);
  const std::size_t newline = before.rfind(U'\n');
  const std::size_t line_start = newline == std::u32string_view::npos ? 0 : newline + 1;
  const std::size_t hash = before.rfind(U'#');
  // The search runs over all text before the cursor, so the "#" found may belong to an earlier
  // line.
  if (hash == std::u32string_view::npos || hash < line_start) return std::nullopt;
  // Being past the line start guarantees a character before the "#". In "fix #bu" the "#" at 4
  // follows a space and counts; in "a#b" it does not.
  if (hash > line_start && !text::is_space(text[hash - 1])) return std::nullopt;
  return hash;
}

}  // namespace

std::optional<DirectiveContext> directive_prefix_at_cursor(const InputText& box) {
  const std::size_t cursor = cursor_absolute_index(box);
  const std::optional<std::size_t> hash = hash_candidate_position(box.text, cursor);
  if (!hash) return std::nullopt;
  const std::size_t token_end = next_whitespace_index(box.text, *hash + 1);
  // The cursor must stand exactly at the token's end: inside "#build" the end lies after it, and
  // behind the space of "#build " it lies before it. Both give none.
  if (cursor != token_end) return std::nullopt;
  return DirectiveContext{
      lower_for_matching(std::u32string_view(box.text).substr(*hash + 1, cursor - *hash - 1)),
      *hash, token_end};
}

std::vector<std::string> compute_directive_candidates(std::u32string_view prefix_lower) {
  const std::string prefix = text::encode(prefix_lower);
  std::vector<std::string> names;
  for (const CliDirective& directive : CLI_DIRECTIVES) {
    // An empty prefix, from a lone "#", matches every name.
    if (text::to_lower(directive.name).starts_with(prefix)) names.emplace_back(directive.name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return text::to_lower(a) < text::to_lower(b);
  });
  return names;
}

bool DirectiveCompletion::handle_tab(InputText& box, bool backwards) {
  if (active()) {
    index_ = cycle_index(index_, candidates_.size(), backwards);
    // The range covers what the last press inserted, its closing space or bracket included, so
    // these do not pile up. "#build " at 0 gives a token end of 7, and the next press replaces 0
    // to 7.
    token_end_ = apply(candidates_[index_], hash_index_, token_end_, box);
    return true;
  }
  std::optional<DirectiveContext> context = directive_prefix_at_cursor(box);
  if (!context) return false;
  std::vector<std::string> candidates = compute_directive_candidates(context->prefix_lower);
  if (candidates.empty()) return false;
  // The session's fields are written only once there are candidates, so a press that finds none
  // leaves them untouched.
  prefix_ = std::move(context->prefix_lower);
  candidates_ = std::move(candidates);
  index_ = backwards ? candidates_.size() - 1 : 0;
  hash_index_ = context->hash_index;
  token_end_ = apply(candidates_[index_], hash_index_, context->token_end, box);
  return true;
}

void DirectiveCompletion::maybe_reset(const InputText& box) {
  if (!prefix_) return;
  // Right after a completion such as "#build " the cursor is past the token's end, so there is no
  // context and the session ends.
  const std::optional<DirectiveContext> context = directive_prefix_at_cursor(box);
  if (!context || context->prefix_lower != *prefix_) reset();
}

void DirectiveCompletion::reset() {
  prefix_.reset();
  candidates_.clear();
  index_ = 0;
  hash_index_ = 0;
  token_end_ = 0;
}

// "#" + name + "(" for a directive that takes a value, else " "; answers the new token end.
std::size_t DirectiveCompletion::apply(std::string_view name, std::size_t hash_index,
                                       std::size_t token_end, InputText& box) const {
  const CliDirective* directive = find_cli_directive(name);
  const bool takes_value = directive != nullptr && directive->accept_value;
  std::u32string replacement(1, U'#');
  replacement += text::decode(name);
  replacement += takes_value ? U'(' : U' ';
  replace_text_range(box, hash_index, token_end, replacement);
  // Counted in code points, the unit of the box's positions, not in the bytes of `name`.
  return hash_index + replacement.size();
}

}  // namespace vilmep
