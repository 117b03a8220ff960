#include "vilmep/command_handlers/settings_support.hpp"

#include "base/text/pystr.hpp"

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
  return shown.empty() ? "(none)" : shown;
}

}  // namespace vilmep::command_handlers
