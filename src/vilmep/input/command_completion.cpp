/*
 * Matches slash commands against the typed text and cycles through the matches in the input box.
 * The first Tab collects the sorted candidates and keeps them; later presses step an index over
 * that same list, since the box by then holds a candidate and no longer what was typed. The
 * session does not notice edits itself, so its owner has to call reset() when the text changes in
 * another way.
 */
#include "vilmep/input/command_completion.hpp"

#include <algorithm>
#include <set>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/chat/chat_cmd_router.hpp"
#include "vilmep/command_handlers/command_table.hpp"

namespace vilmep {
namespace {

// The command and each of its two-word forms are tested separately: "/goal c" misses "/goal" but
// finds "/goal continue". `match` must already be in lower case; the stored text keeps its own
// letter case.
void add_matches(std::string_view command, std::span<const std::string_view> words,
                 std::string_view match, std::set<std::string>& out) {
  if (text::to_lower(command).starts_with(match)) out.emplace(command);
  for (std::string_view word : words) {
    std::string full_cmd = std::string(command) + " " + std::string(word);
    if (text::to_lower(full_cmd).starts_with(match)) out.insert(std::move(full_cmd));
  }
}

}  // namespace

std::vector<std::string> compute_command_candidates(std::string_view prefix_lower, bool is_chat) {
  const std::string match = text::to_lower(prefix_lower);
  // std::set orders by bytes, which for UTF-8 is code-point order.
  std::set<std::string> found;
  if (is_chat) {
    for (const chat::ChatCommand& chat : chat::CHAT_COMMANDS) {
      add_matches(
          chat.word,
          command_handlers::subcommand_words(command_handlers::CHAT_SUBCOMMAND_MAP, chat.word),
          match, found);
    }
  } else {
    for (std::string_view command : command_handlers::VALID_COMMANDS) {
      add_matches(command,
                  command_handlers::subcommand_words(command_handlers::SUBCOMMAND_MAP, command),
                  match, found);
    }
  }
  return {found.begin(), found.end()};
}

// `count` must not be zero, or the remainder is undefined and count - 1 wraps around. With three
// candidates, 2 steps forward to 0 and 0 steps back to 2.
std::size_t cycle_index(std::size_t index, std::size_t count, bool backwards) {
  if (backwards) return index == 0 ? count - 1 : index - 1;
  return (index + 1) % count;
}

bool CommandCompletion::handle_tab(InputText& box, InputMode mode, bool backwards) {
  if (mode != InputMode::COMMAND && mode != InputMode::CHAT) return false;
  if (!cursor_at_end(box)) return false;
  const std::string current_text = text::strip(box.utf8());
  if (!current_text.starts_with('/')) return false;
  std::string p_lower = text::to_lower(current_text);
  if (active()) {
    advance(box, backwards);
    return true;
  }
  std::vector<std::string> candidates =
      compute_command_candidates(p_lower, mode == InputMode::CHAT);
  if (candidates.empty()) return false;
  start(std::move(p_lower), std::move(candidates), box, backwards);
  return true;
}

void CommandCompletion::reset() {
  prefix_.reset();
  candidates_.clear();
  index_ = 0;
}

void CommandCompletion::start(std::string prefix_lower, std::vector<std::string> candidates,
                              InputText& box, bool backwards) {
  prefix_ = std::move(prefix_lower);
  candidates_ = std::move(candidates);
  // handle_tab turns back when there are no candidates, so size() - 1 cannot wrap here.
  index_ = backwards ? candidates_.size() - 1 : 0;
  box = InputText::at_end(candidates_[index_] + " ");
}

void CommandCompletion::advance(InputText& box, bool backwards) {
  if (candidates_.empty()) return;
  index_ = cycle_index(index_, candidates_.size(), backwards);
  box = InputText::at_end(candidates_[index_] + " ");
}

}  // namespace vilmep
