/*
 * Splits a submitted line into command and parameters by shell rules, with a plain split as the
 * fallback when those rules fail.
 */
#include "vilmep/input/command_words.hpp"

#include <iterator>
#include <utility>

#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"

namespace vilmep {

std::optional<ParsedCommand> parse_command(std::string_view line) {
  if (!line.starts_with('/')) return std::nullopt;
  std::vector<std::string> words;
  bool quotes_closed = true;
  if (auto split = shellwords::split(line)) {
    words = std::move(*split);
  } else {
    // Quote marks stay in the words here: an unclosed /goal "fix it gives the parameters "fix and
    // it, the first with its mark.
    words = text::split(line);
    quotes_closed = false;
  }
  if (words.empty()) return std::nullopt;
  ParsedCommand parsed{std::move(words.front()), {}, quotes_closed};
  parsed.params.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  return parsed;
}

}  // namespace vilmep
