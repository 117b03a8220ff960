/*
 * Helpers for editing and showing project settings. Changes are made on a private copy of the
 * configuration and reach the store through a save that names the members set. The display helpers
 * accept values of the wrong type, so a damaged settings block still shows as something. For a
 * typed command, one helper recovers the text from the raw line and another decides whether it may
 * be stored.
 */
#include "vilmep/command_handlers/settings_support.hpp"

#include <algorithm>

#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::command_handlers {

std::vector<std::string> trimmed_words(const std::vector<std::string>& params) {
  std::vector<std::string> words;
  words.reserve(params.size());
  for (const std::string& param : params)
    words.push_back(text::strip(param));
  return words;
}

json::Json load_config_copy() {
  const json::Json& loaded = config::load_project_config();
  if (!loaded.is_object()) return json::Json::object();
  return loaded;
}

void ensure_block(json::Json& cfg, std::string_view key, const json::Json& defaults) {
  const std::string name(key);
  auto it = cfg.find(name);
  if (it == cfg.end() || !it->is_object()) {
    cfg[name] = defaults;
    return;
  }
  // Fills gaps at the top level of the block only. With defaults {"enabled": false, "command":
  // ""}, a stored {"enabled": true} keeps its true and gains the empty command; a nested map that
  // is present is not merged.
  for (const auto& [field, value] : defaults.items()) {
    if (!it->contains(field)) (*it)[field] = value;
  }
}

void save_and_confirm(const json::Json& cfg, std::string_view confirmation,
                      const std::vector<std::vector<std::string>>& members) {
  if (config::save_project_config(cfg, members)) cout(confirmation, "green");
}

json::Json block_value(const json::Json& cfg, std::string_view block, std::string_view key) {
  const auto it = cfg.find(std::string(block));
  if (it == cfg.end() || !it->is_object()) return nullptr;
  const auto field = it->find(std::string(key));
  return field == it->end() ? json::Json() : *field;
}

std::string shown_flag(const json::Json& value) {
  return value.is_boolean() && value.get<bool>() ? "on" : "off";
}

std::string shown_command(const json::Json& value) {
  if (!json::is_truthy(value)) return "(none)";
  std::string shown =
      text::strip(value.is_string() ? value.get<std::string>() : json::dumps_line(value));
  // Checked again after trimming, because a string of blanks counts as true above but has nothing
  // left to show.
  return shown.empty() ? "(none)" : text::escape_unprintable(shown);
}

std::optional<std::string> command_refusal(std::string_view command) {
  // Only the first control character is named, and the command is escaped in the message so that
  // the refusal itself shows what was hidden.
  const std::optional<char32_t> control = text::find_control_character(command);
  if (!control) return std::nullopt;
  return "\nError: The command holds a control character (" + text::code_point_escape(*control) +
         "), which would hide part of it on the screen; nothing was saved: " +
         text::escape_unprintable(command);
}

std::string typed_command(const std::optional<std::string>& typed,
                          const std::vector<std::string>& words) {
  if (typed) {
    // The typed line: the command's word, blanks, "set", blanks, then the command as typed.
    std::string_view rest = *typed;
    // Each pass drops leading blanks and then one word. From `/testing set pytest -k x` the first
    // leaves ` set pytest -k x` and the second ` pytest -k x`. The min() turns a failed search
    // into the whole length, so a line with too few words ends up empty instead of overrunning the
    // view.
    for (int skipped = 0; skipped < 2; ++skipped) {
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_of(" \t")));
    }
    const std::string command = text::strip(rest);
    // Matching quotes at both ends are not enough: `"a" "b"` has them but splits into two words,
    // so it is kept as typed. `"npm test"` splits into one and loses its quotes. The length test
    // keeps a lone quote from matching itself.
    const bool quoted = command.size() >= 2 &&
                        (command.front() == '"' || command.front() == '\'') &&
                        command.back() == command.front();
    if (const auto split = shellwords::split(command); quoted && split && split->size() == 1)
      return split->front();
    return command;
  }
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return text::strip(joined);
}

}  // namespace vilmep::command_handlers
