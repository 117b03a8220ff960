#include "vilmep/config/setting_types.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::config {

namespace {

enum class SettingKind { kFlag, kNumber, kNumberOrNone, kText, kList };

struct KnownSetting {
  std::string_view group;  // "" for a top-level member
  std::string_view name;
  SettingKind kind;
};

constexpr KnownSetting kProjectSettings[] = {
    {"", "auto_commit", SettingKind::kFlag},
    {"", "dev_rate", SettingKind::kNumberOrNone},
    {"", "ignore_files", SettingKind::kList},
    {"testing", "enabled", SettingKind::kFlag},
    {"testing", "command", SettingKind::kText},
    {"building", "enabled", SettingKind::kFlag},
    {"building", "command", SettingKind::kText},
    {"linting", "enabled", SettingKind::kFlag},
    {"linting", "check", SettingKind::kText},
    {"linting", "fix", SettingKind::kText},
};

constexpr KnownSetting kUserSettings[] = {
    {"", "logging", SettingKind::kFlag},
    {"login", "auto", SettingKind::kFlag},
    {"login", "token", SettingKind::kText},
    {"balance", "auto_charge", SettingKind::kFlag},
    {"balance", "charge_amount", SettingKind::kNumber},
    {"balance", "trigger_balance", SettingKind::kNumber},
    {"balance", "charge_cooldown", SettingKind::kNumber},
};

bool has_kind(const json::Json& value, SettingKind kind) {
  switch (kind) {
    case SettingKind::kFlag:
      return value.is_boolean();
    case SettingKind::kNumber:
      return value.is_number();
    case SettingKind::kNumberOrNone:
      return value.is_number() || value.is_null();
    case SettingKind::kText:
      return value.is_string();
    case SettingKind::kList:
      return value.is_array();
  }
  return false;
}

std::string_view expected_text(SettingKind kind) {
  switch (kind) {
    case SettingKind::kFlag:
      return "on or off";
    case SettingKind::kNumber:
    case SettingKind::kNumberOrNone:
      return "a number";
    case SettingKind::kText:
      return "a text";
    case SettingKind::kList:
      return "a list of file names";
  }
  return "";
}

// The value a member of the wrong type is read as: its default, or for one without a default
// (logging, dev_rate) what its absence means.
json::Json used_instead(const KnownSetting& setting, SettingsFile file) {
  const json::Json defaults =
      file == SettingsFile::kProject ? default_project_config() : default_user_settings();
  const json::Json* scope = &defaults;
  if (!setting.group.empty()) {
    const auto group = defaults.find(std::string(setting.group));
    if (group == defaults.end()) return setting.kind == SettingKind::kFlag ? json::Json(false) : nullptr;
    scope = &*group;
  }
  const auto it = scope->find(std::string(setting.name));
  if (it != scope->end()) return *it;
  if (setting.kind == SettingKind::kFlag) return false;
  if (setting.kind == SettingKind::kText) return "";
  return nullptr;
}

// What the file holds, as JSON writes it, cut to 40 characters.
std::string shown_held(const json::Json& value) {
  std::string text = text::strip_control_sequences(json::dumps_line(value, false));
  if (text::cp_length(text) > 40) text = text::cp_slice(text, 0, 39) + "\u2026";
  return text;
}

// What is used instead, in the words the settings commands use.
std::string shown_used(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  if (value.is_null()) return "the default";
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return "no text";
  return shown_held(value);
}

std::mutex& reported_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::string>& reported_lines() {
  static std::set<std::string> lines;
  return lines;
}

}  // namespace

std::vector<std::string> check_setting_types(json::Json& settings, SettingsFile file,
                                             std::string_view shown_path) {
  std::vector<std::string> lines;
  if (!settings.is_object()) return lines;
  const auto check = [&](const KnownSetting& setting) {
    json::Json* scope = &settings;
    if (!setting.group.empty()) {
      const auto group = settings.find(std::string(setting.group));
      if (group == settings.end() || !group->is_object()) return;
      scope = &*group;
    }
    const auto it = scope->find(std::string(setting.name));
    if (it == scope->end() || has_kind(*it, setting.kind)) return;
    const json::Json fallback = used_instead(setting, file);
    const std::string member = setting.group.empty()
                                   ? std::string(setting.name)
                                   : fmt::format("{}.{}", setting.group, setting.name);
    lines.push_back(fmt::format("`{}`: \"{}\" holds {}, which is not {}; {} is used instead.",
                                shown_path, member, shown_held(*it),
                                expected_text(setting.kind), shown_used(fallback)));
    *it = fallback;
  };
  if (file == SettingsFile::kProject) {
    for (const KnownSetting& setting : kProjectSettings)
      check(setting);
  } else {
    for (const KnownSetting& setting : kUserSettings)
      check(setting);
  }
  return lines;
}

void check_and_report_setting_types(json::Json& settings, SettingsFile file,
                                    std::string_view shown_path) {
  for (const std::string& line : check_setting_types(settings, file, shown_path)) {
    bool first = false;
    {
      const std::lock_guard<std::mutex> lock(reported_mutex());
      first = reported_lines().insert(line).second;
    }
    if (first) cout("\n" + line, "yellow");
  }
}

}  // namespace vilmep::config
