#include "vilmep/config/setting_types.hpp"

#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/amounts.hpp"
#include "vilmep/config/config_baseline.hpp"
#include "vilmep/mebibytes.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::config {

namespace {

// kAmount: a dollar amount within the one bound (vilmep/amounts.hpp); kRate: an hourly rate in
// dollars, within it and at least a cent, or none; kCommand: a shell command, a text without
// control characters (a tab is a blank to the shell and shows escaped: it may stay), so that it
// shows as it runs; kRecord: a text or a group (what the program itself keeps there);
// kKeptMebibytes, kMemoryMebibytes: a whole number of MiB within kKeptSizeRange,
// kOverlayMemoryRange (mebibytes.hpp).
enum class SettingKind {
  kFlag,
  kNumber,
  kAmount,
  kRate,
  kText,
  kList,
  kCommand,
  kRecord,
  kKeptMebibytes,
  kMemoryMebibytes
};

// The name of a known group's members when the group maps names of the user's choosing.
constexpr std::string_view kAnyMember = "*";

struct KnownSetting {
  std::string_view group;  // "" for a top-level member
  std::string_view name;
  SettingKind kind;
  // A switch that spends money: anything but on means off, whatever its default.
  bool spends_money = false;
  // A switch that protects the user: anything but off means on.
  bool protects = false;
};

constexpr KnownSetting kProjectSettings[] = {
    {"", "auto_commit", SettingKind::kFlag},        {"", "dev_rate", SettingKind::kRate},
    {"", "ignore_files", SettingKind::kList},       {"testing", "enabled", SettingKind::kFlag},
    {"testing", "command", SettingKind::kCommand},  {"building", "enabled", SettingKind::kFlag},
    {"building", "command", SettingKind::kCommand}, {"linting", "enabled", SettingKind::kFlag},
    {"linting", "check", SettingKind::kCommand},    {"linting", "fix", SettingKind::kCommand},
};

constexpr KnownSetting kUserSettings[] = {
    {"", "logging", SettingKind::kFlag},
    // The bound of the copies kept in a project, in MiB (write_record/kept_copies.hpp).
    {"", "kept_size_mb", SettingKind::kKeptMebibytes},
    {"login", "auto", SettingKind::kFlag},
    {"login", "token", SettingKind::kText},
    {"balance", "auto_charge", SettingKind::kFlag, /*spends_money=*/true},
    {"balance", "charge_amount", SettingKind::kAmount},
    {"balance", "trigger_balance", SettingKind::kAmount},
    {"balance", "charge_cooldown", SettingKind::kNumber},
    {"confinement", "enabled", SettingKind::kFlag, /*spends_money=*/false, /*protects=*/true},
    {"confinement", "bwrap", SettingKind::kText},
    {"confinement", "read_folders", SettingKind::kList},
    {"confinement", "write_folders", SettingKind::kList},
    {"confinement", "keep_env", SettingKind::kList},
    {"confinement", "network", SettingKind::kText},
    // What one command's writes may take in memory, in MiB (confinement/confinement.hpp).
    {"confinement", "overlay_memory_mb", SettingKind::kMemoryMebibytes},
    // The goal's commit runs the repository's hooks (with the user's permissions).
    {"git", "run_hooks", SettingKind::kFlag},
    // The projects' MCP settings the user accepted, under each project's path.
    {"accepted_mcp_settings", kAnyMember, SettingKind::kRecord},
};

std::span<const KnownSetting> known_settings(SettingsFile file) {
  if (file == SettingsFile::kProject) return kProjectSettings;
  return kUserSettings;
}

bool has_kind(const json::Json& value, SettingKind kind) {
  switch (kind) {
    case SettingKind::kFlag:
      return value.is_boolean();
    case SettingKind::kNumber:
      return value.is_number();
    case SettingKind::kAmount:
      return value.is_number() && amount_value(value).has_value();
    case SettingKind::kRate:
      return value.is_null() || (amount_value(value) && cut_to_cents(*amount_value(value)) > 0);
    case SettingKind::kText:
      return value.is_string();
    case SettingKind::kList:
      return value.is_array();
    case SettingKind::kCommand:
      return value.is_string() &&
             !text::find_control_character(value.get_ref<const std::string&>());
    case SettingKind::kRecord:
      return value.is_string() || value.is_object();
    case SettingKind::kKeptMebibytes:
      return mebibytes_value(value, kKeptSizeRange).has_value();
    case SettingKind::kMemoryMebibytes:
      return mebibytes_value(value, kOverlayMemoryRange).has_value();
  }
  return false;
}

std::string_view expected_text(SettingKind kind) {
  switch (kind) {
    case SettingKind::kFlag:
      return "on or off";
    case SettingKind::kNumber:
    case SettingKind::kAmount:
    case SettingKind::kRate:
      return "a number";
    case SettingKind::kText:
    case SettingKind::kCommand:
      return "a text";
    case SettingKind::kList:
      return "a list of file names";
    case SettingKind::kRecord:
      return "a text or a group";
    case SettingKind::kKeptMebibytes:
      return "a whole number of MiB from 1 to 1048576 (1 TiB)";
    case SettingKind::kMemoryMebibytes:
      return "a whole number of MiB from 64 to 1073741824 (1 PiB)";
  }
  return "";
}

// What is wrong with `value`, which has not the kind `kind`: "is not on or off", "is over the
// limit of $90,000,000,000,000.00".
std::string fault_text(const json::Json& value, SettingKind kind) {
  if (kind != SettingKind::kKeptMebibytes && kind != SettingKind::kMemoryMebibytes &&
      is_value_over_amount_limit(value))
    return "is over the limit of " + amount_limit_text();
  if (kind == SettingKind::kRate && value.is_number()) return "is not a positive amount";
  return "is not " + std::string(expected_text(kind));
}

// The value a member of the wrong type is read as: its default, or for one without a default
// (logging, dev_rate) what its absence means.
json::Json used_instead(const KnownSetting& setting, SettingsFile file) {
  if (setting.spends_money) return false;
  if (setting.protects) return true;
  const json::Json defaults =
      file == SettingsFile::kProject ? default_project_config() : default_user_settings();
  const json::Json* scope = &defaults;
  if (!setting.group.empty()) {
    const auto group = defaults.find(std::string(setting.group));
    if (group == defaults.end())
      return setting.kind == SettingKind::kFlag ? json::Json(false) : nullptr;
    scope = &*group;
  }
  const auto it = scope->find(std::string(setting.name));
  if (it != scope->end()) return *it;
  if (setting.kind == SettingKind::kFlag) return false;
  if (setting.kind == SettingKind::kText || setting.kind == SettingKind::kCommand) return "";
  return nullptr;
}

// What is used instead, in the words the settings commands use.
std::string shown_used(const json::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "on" : "off";
  if (value.is_null()) return "the default";
  if (value.is_string() && value.get_ref<const std::string&>().empty()) return "no text";
  return shown_setting_value(value);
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

std::string shown_setting_value(const json::Json& value) {
  std::string text = text::strip_control_sequences(json::dumps_line(value, false));
  if (text::cp_length(text) > 40) text = text::cp_slice(text, 0, 39) + "\u2026";
  return text;
}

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
    const std::string member = setting.group.empty()
                                   ? std::string(setting.name)
                                   : fmt::format("{}.{}", setting.group, setting.name);
    if (setting.kind == SettingKind::kCommand && it->is_string()) {
      // A command that would not show as it runs is not run at all: its block is off.
      const std::string& command = it->get_ref<const std::string&>();
      lines.push_back(fmt::format(
          "`{}`: \"{}\" holds \"{}\", which holds a control character ({}) that would hide "
          "part of it on the screen; it is not used, and \"{}\" is off.",
          shown_path, member, text::escape_unprintable(command),
          text::code_point_escape(*text::find_control_character(command)), setting.group));
      *it = "";
      (*scope)["enabled"] = false;
      return;
    }
    const json::Json fallback = used_instead(setting, file);
    lines.push_back(fmt::format("`{}`: \"{}\" holds {}, which {}; {} is used instead.", shown_path,
                                member, shown_setting_value(*it), fault_text(*it, setting.kind),
                                shown_used(fallback)));
    *it = fallback;
  };
  const std::span<const KnownSetting> known = known_settings(file);
  for (const KnownSetting& setting : known) {
    if (setting.group.empty()) continue;
    const auto group = settings.find(std::string(setting.group));
    if (group == settings.end() || group->is_object()) continue;
    // A whole group of the wrong type ("login": "x"): none of its members can be read.
    const json::Json defaults =
        file == SettingsFile::kProject ? default_project_config() : default_user_settings();
    const auto fallback = defaults.find(std::string(setting.group));
    json::Json replacement = fallback != defaults.end() ? *fallback : json::Json::object();
    // A switch that spends money is off whatever its default: the file asked for no group.
    std::string money_off;
    for (const KnownSetting& member : known) {
      if (member.group != setting.group || !member.spends_money) continue;
      replacement[std::string(member.name)] = false;
      money_off += fmt::format(", with \"{}\" off", member.name);
    }
    lines.push_back(fmt::format(
        "`{}`: \"{}\" holds {}, which is not a group of settings; its defaults are used "
        "instead{}.",
        shown_path, setting.group, shown_setting_value(*group), money_off));
    *group = std::move(replacement);
  }
  for (const KnownSetting& setting : known)
    check(setting);
  return lines;
}

std::vector<std::string> unknown_settings(const json::Json& settings, SettingsFile file,
                                          std::string_view shown_path) {
  std::vector<std::string> lines;
  if (!settings.is_object()) return lines;
  const std::span<const KnownSetting> known = known_settings(file);
  const auto is_known = [&known](std::string_view group, std::string_view name) {
    for (const KnownSetting& setting : known) {
      if (group.empty() &&
          (setting.group == name || (setting.group.empty() && setting.name == name)))
        return true;
      if (!group.empty() && setting.group == group &&
          (setting.name == name || setting.name == kAnyMember))
        return true;
    }
    return false;
  };
  const auto name = [&](const std::string& member) {
    lines.push_back(fmt::format("`{}`: \"{}\" is not a setting Vilmep knows; it is not used.",
                                shown_path, text::strip_control_sequences(member)));
  };
  for (const auto& [key, value] : settings.items()) {
    if (!is_known("", key)) {
      name(key);
      continue;
    }
    if (!value.is_object()) continue;
    for (const auto& [member, unused] : value.items()) {
      if (!is_known(key, member)) name(key + "." + member);
    }
  }
  return lines;
}

void report_setting_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    bool first = false;
    {
      const std::lock_guard<std::mutex> lock(reported_mutex());
      first = reported_lines().insert(line).second;
    }
    if (first) cout("\n" + line, "yellow");
  }
}

void check_and_report_setting_types(json::Json& settings, SettingsFile file,
                                    std::string_view shown_path) {
  report_setting_lines(check_setting_types(settings, file, shown_path));
}

}  // namespace vilmep::config
