// Tab completion of slash commands in the input box, in command and chat mode, and the session
// rule that directive and path completion follow too: the first Tab computes the candidates and
// puts the first in (shift+Tab the last); every further press moves one place on or back,
// cyclically, until the session is reset.
//
//   CommandCompletion commands;
//   InputText box = InputText::at_end("/go");
//   commands.handle_tab(box, InputMode::COMMAND, /*backwards=*/false);   // "/goal "
//   commands.handle_tab(box, InputMode::COMMAND, false);                 // "/goal continue "
//
// An operation that answers true has taken the key over: the widget consumes the event and shows
// `box`. Loop thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/enums.hpp"
#include "vilmep/input/input_text.hpp"

namespace vilmep {

// The commands (and "command word" forms) whose lower-cased text begins with `prefix_lower`:
// the chat commands and CHAT_SUBCOMMAND_MAP in chat mode, else VALID_COMMANDS and
// SUBCOMMAND_MAP; distinct, sorted by code point.
std::vector<std::string> compute_command_candidates(std::string_view prefix_lower, bool is_chat);

class CommandCompletion {
 public:
  // In COMMAND or CHAT mode, with the cursor at the end of a text that starts with "/" once
  // stripped: continues the active session, or starts one when there are candidates. The text
  // becomes the candidate and one space, the cursor at its end.
  bool handle_tab(InputText& box, InputMode mode, bool backwards);

  // Ends the session.
  void reset();

  bool active() const { return prefix_.has_value() && !candidates_.empty(); }
  const std::vector<std::string>& candidates() const { return candidates_; }

 private:
  void start(std::string prefix_lower, std::vector<std::string> candidates, InputText& box,
             bool backwards);
  void advance(InputText& box, bool backwards);

  std::optional<std::string> prefix_;
  std::vector<std::string> candidates_;
  std::size_t index_ = 0;
};

// One step of the cycling rule: the place after (or before) `index` among `count` candidates.
std::size_t cycle_index(std::size_t index, std::size_t count, bool backwards);

}  // namespace vilmep
