/*
 * Completes a project path typed after an "@" and lets further Tabs step through the matches. A
 * start finds the token at the cursor, collects the candidates and writes one of them; the session
 * kept for the input mode remembers the list, the position in it and where the written path ends.
 * A continuation overwrites exactly that range, so the session has to be dropped when the text
 * changes by other means.
 */
#include "vilmep/input/path_completion.hpp"

#include "base/text/utf8.hpp"

#include "vilmep/input/command_completion.hpp"
#include "vilmep/input/completions.hpp"

namespace vilmep {

std::optional<PathContext> at_prefix_at_cursor(const InputText& box) {
  const std::size_t cursor = cursor_absolute_index(box);
  const std::u32string_view text = box.text;
  const std::size_t at = text.substr(0, cursor).rfind(U'@');
  if (at == std::u32string_view::npos) return std::nullopt;
  // An "@" inside a word, as in an e-mail address, does not start a path.
  if (at > 0 && is_word_char(text[at - 1])) return std::nullopt;
  const std::size_t token_end = next_whitespace_index(text, at + 1);
  // In "see @src" the "@" is at 4 and the token ends at 8, so only a cursor at 8 gives a context.
  // White space between the "@" and the cursor ends the token earlier and fails here too.
  if (cursor != token_end) return std::nullopt;
  if (cursor == at + 1) return std::nullopt;
  return PathContext{lower_for_matching(text.substr(at + 1, cursor - at - 1)), at, token_end};
}

bool PathCompletion::continue_session(InputText& box, InputMode mode, bool backwards) {
  const auto found = sessions_.find(mode);
  if (found == sessions_.end() || found->second.candidates.empty()) return false;
  Session& session = found->second;
  session.index = cycle_index(session.index, session.candidates.size(), backwards);
  // Candidates differ in length, so the new end is kept for the next replacement.
  session.token_end =
      apply(session.candidates[session.index], session.at_index, session.token_end, box);
  return true;
}

bool PathCompletion::start_from_cursor(InputText& box, InputMode mode, bool backwards,
                                       const std::vector<std::string>& project_files) {
  std::optional<PathContext> context = at_prefix_at_cursor(box);
  if (!context || project_files.empty()) return false;
  std::vector<std::string> candidates =
      get_repo_path_candidates(project_files, text::encode(context->prefix_lower));
  if (candidates.empty()) return false;
  Session session{std::move(context->prefix_lower), std::move(candidates), 0, context->at_index,
                  context->token_end};
  // Going backwards starts at the last candidate; the list is not empty here, so the subtraction
  // cannot wrap.
  session.index = backwards ? session.candidates.size() - 1 : 0;
  session.token_end =
      apply(session.candidates[session.index], session.at_index, context->token_end, box);
  sessions_[mode] = std::move(session);
  return true;
}

void PathCompletion::reset_for_mode(InputMode mode) {
  sessions_.erase(mode);
}

void PathCompletion::reset_all() {
  sessions_.clear();
}

// Replaces what follows the "@" up to the token end; answers the new token end.
std::size_t PathCompletion::apply(const std::string& path, std::size_t at_index,
                                  std::size_t token_end, InputText& box) {
  // Decoded first because box indexes count code points, not bytes: with "@" at 4, a formatted
  // path of 5 code points ends at 4 + 1 + 5 = 10.
  const std::u32string formatted = text::decode(format_path_for_insertion(path));
  replace_text_range(box, at_index + 1, token_end, formatted);
  return at_index + 1 + formatted.size();
}

}  // namespace vilmep
