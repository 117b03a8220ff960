#include "vilmep/config/settings_store.hpp"

#include <functional>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files/files.hpp"
#include "base/files/locked_rewrite.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/config/defaults.hpp"
#include "vilmep/config/setting_types.hpp"
#include "vilmep/config/settings_text.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::config {

namespace {

namespace fs = std::filesystem;

logging::Logger& settings_store_log() {
  return logging::get_logger();
}

// Python's name for the type of a JSON value, as error texts name it.
std::string type_name(const json::Json& v) {
  switch (v.type()) {
    case json::Json::value_t::null:
      return "NoneType";
    case json::Json::value_t::object:
      return "dict";
    case json::Json::value_t::array:
      return "list";
    case json::Json::value_t::string:
      return "str";
    case json::Json::value_t::boolean:
      return "bool";
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
      return "int";
    case json::Json::value_t::number_float:
      return "float";
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded:
      return "object";
  }
  return "object";
}

// The settings file `path` (a relative one below the project root), read through
// read_settings_file.
std::string read_settings_bytes(const fs::path& path) {
  return read_settings_file(path.is_absolute() ? fs::path() : get_project_state().project_root,
                            path);
}

fs::path project_rc_path() {
  return get_project_state().project_root / PROJECT_RC_FILE;
}

// The project's .vilmeprc as read_settings_bytes takes it.
fs::path project_rc_name() {
  return fs::path(PROJECT_RC_FILE);
}

// The configuration read from an existing .vilmeprc, or none after reporting why the defaults
// apply instead.
std::optional<json::Json> read_project_config(const fs::path& path) {
  try {
    const std::string text = read_settings_bytes(project_rc_name());
    if (is_blank_settings_text(text)) return std::nullopt;
    json::Json parsed;
    try {
      parsed = parse_settings_text(text);
    } catch (const SettingsTextError& e) {
      settings_store_log().error("Error parsing project config file {}: {}", path.string(),
                                 e.what());
      cout(fmt::format("Error parsing `{}`: {}; using default settings.", path.string(), e.what()),
           "red");
      return std::nullopt;
    }
    if (!parsed.is_object()) {
      settings_store_log().error(
          "Project config file {} must contain a JSON object (dictionary), but found {}.",
          path.string(), type_name(parsed));
      cout(fmt::format("`{}` is malformed, using default settings.", path.string()), "red");
      return std::nullopt;
    }
    json::Json config = apply_defaults(parsed, default_project_config());
    check_and_report_setting_types(config, SettingsFile::kProject, path.string());
    return config;
  } catch (const OwnFileError& e) {
    settings_store_log().error("Error reading project config file {}: {}", path.string(), e.what());
    cout(fmt::format("{} Using default settings.", e.what()), "red");
    return std::nullopt;
  } catch (const std::exception& e) {
    settings_store_log().exception("Error reading project config file {}: {}", path.string(),
                                   e.what());
    cout(fmt::format("Error reading `{}`, using default settings.", path.string()), "red");
    return std::nullopt;
  }
}

// Whether a regular file at `path` exists that does not read as a JSON object (blank counts as
// readable: loading treats it as the defaults).
bool holds_unreadable_config(const fs::path& path) {
  // A link, even one that leads nowhere, is unreadable: it is never written through.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  try {
    const std::string text = read_settings_bytes(project_rc_name());
    if (is_blank_settings_text(text)) return false;
    return !parse_settings_text(text).is_object();
  } catch (const OwnFileError&) {
    return false;  // not the program's own file: the rewrite refuses it with the reason
  } catch (const std::exception&) {
    return true;
  }
}

// Splits at "\n", "\r\n" and a lone "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

void read_patterns(const fs::path& base, const fs::path& path,
                   std::unordered_set<std::string>& seen, std::vector<std::string>& out) {
  std::string raw;
  try {
    raw = read_settings_file(base, path);
  } catch (const OwnFileError& e) {
    settings_store_log().warning("Ignore file not read: {}", e.what());
    cout(std::string("\n") + e.what(), "yellow");
    return;
  } catch (const std::exception&) {
    return;
  }
  for (std::string_view line : split_lines(raw)) {
    if (!text::is_valid_utf8(line)) return;
    std::string pattern = text::strip(line);
    if (pattern.empty() || pattern.starts_with('#')) continue;
    if (auto hash = pattern.find('#'); hash != std::string::npos) {
      pattern = text::rstrip(std::string_view(pattern).substr(0, hash));
      if (pattern.empty()) continue;
    }
    if (seen.insert(pattern).second) out.push_back(std::move(pattern));
  }
}

// The file text of `settings`. Throws when it is larger than a settings file is read, so that no
// save leaves a file that every later start would pass over for the defaults.
std::string settings_file_text(const json::Json& settings) {
  std::string text = json::dumps_pretty(settings);
  if (text.size() > kMaxSettingsFileBytes) {
    throw std::runtime_error(fmt::format(
        "the settings would take {} bytes, more than the {} bytes Vilmep reads of the file; "
        "nothing was saved",
        text::format_grouped(static_cast<double>(text.size()), 0),
        text::format_grouped(static_cast<double>(kMaxSettingsFileBytes), 0)));
  }
  return text;
}

// What the start says of a settings file of the user's that does not read as settings.
constexpr std::string_view kBrokenFileLeft =
    "The defaults are used for this session and the file is left as it is, with your sign-in: "
    "mend it and start vilmep again.";

// The project configuration as load_project_config last answered it, with its file: what a
// settings command's copy started from, so that a save writes only the members it changed.
struct LoadedProjectConfig {
  fs::path path;
  json::Json config;
};

LoadedProjectConfig& loaded_project_config() {
  static LoadedProjectConfig loaded;
  return loaded;
}

// The members in which `after` differs from `before`, leaves of nested maps one by one; a member
// `before` holds and `after` lacks is removed.
void collect_setting_changes(const json::Json& before, const json::Json& after,
                             std::vector<std::string>& prefix, std::vector<SettingChange>& out) {
  for (const auto& [key, value] : after.items()) {
    const auto it = before.find(key);
    if (it != before.end() && *it == value) continue;
    prefix.push_back(key);
    if (it != before.end() && it->is_object() && value.is_object()) {
      collect_setting_changes(*it, value, prefix, out);
    } else {
      out.push_back({prefix, value});
    }
    prefix.pop_back();
  }
  for (const auto& [key, value] : before.items()) {
    if (after.contains(key)) continue;
    prefix.push_back(key);
    out.push_back({prefix, std::nullopt});
    prefix.pop_back();
  }
}

// The settings map a file's bytes hold: none for bytes that are not a JSON object (blank and
// missing read as an empty map).
// `repeated` receives the members the file names more than once.
std::optional<json::Json> settings_map_of(const std::optional<std::string>& bytes,
                                          std::vector<std::string>* repeated = nullptr) {
  if (!bytes || is_blank_settings_text(*bytes)) return json::Json::object();
  std::vector<std::string> names;
  std::optional<json::Json> parsed;
  try {
    parsed = parse_settings_text(*bytes, &names);
  } catch (const SettingsTextError&) {
    return std::nullopt;
  }
  if (!parsed->is_object()) return std::nullopt;
  if (repeated != nullptr) *repeated = std::move(names);
  return parsed;
}

// The members joined for a message: "testing", "testing" and "login.token".
std::string quoted_members(const std::vector<std::string>& members) {
  std::string out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += i + 1 == members.size() ? " and " : ", ";
    out += "\"" + text::strip_control_sequences(members[i]) + "\"";
  }
  return out;
}

// A file that names a member twice is not rewritten: the rewrite would keep only the last and
// silently drop the other.
void refuse_repeated_members(const std::vector<std::string>& repeated) {
  if (repeated.empty()) return;
  throw std::runtime_error("the file names " + quoted_members(repeated) +
                           " more than once; write each setting once, then try again");
}

// The lines naming what `text` (a settings file's content) holds that the program does not use:
// members named more than once and members it does not know.
std::vector<std::string> setting_name_lines(const std::string& text, SettingsFile file,
                                            const std::string& shown_path) {
  std::vector<std::string> repeated;
  std::optional<json::Json> settings = settings_map_of(text, &repeated);
  if (!settings) return {};
  std::vector<std::string> lines;
  for (const std::string& member : repeated) {
    lines.push_back(fmt::format(
        "`{}`: \"{}\" is written more than once; only its last value is used, and no setting is "
        "saved to this file until it is written once.",
        shown_path, text::strip_control_sequences(member)));
  }
  for (std::string& line : unknown_settings(*settings, file, shown_path))
    lines.push_back(std::move(line));
  return lines;
}

}  // namespace

json::Json& load_project_config() {
  ProjectState& project = get_project_state();
  const fs::path path = project_rc_path();
  std::optional<json::Json> read;
  if (fs::exists(path)) read = read_project_config(path);
  project.project_config = read ? std::move(*read) : default_project_config();
  json::Json& config = *project.project_config;
  loaded_project_config() = {path, config};

  const auto it = config.find("ignore_files");
  const json::Json ignore_files = it != config.end() ? *it : json::Json::array();
  try {
    project.ignore = load_ignore_files(ignore_files, project.project_root);
  } catch (const std::exception& e) {
    settings_store_log().warning("Error loading ignore files via load_ignore_files: {}", e.what());
    project.ignore = {};
  }
  return config;
}

bool save_project_config(const json::Json& config,
                         const std::vector<std::vector<std::string>>& members) {
  ProjectState& project = get_project_state();
  const fs::path path = project_rc_path();
  if (holds_unreadable_config(path)) {
    cout(fmt::format("\n`{}` cannot be read as a JSON object, so it was not changed. Fix or "
                     "remove it and try again.",
                     path.string()),
         "red");
    return false;
  }
  LoadedProjectConfig& loaded = loaded_project_config();
  const json::Json before = loaded.path == path ? loaded.config : default_project_config();
  std::vector<SettingChange> changes;
  std::vector<std::string> prefix;
  collect_setting_changes(before, config, prefix, changes);
  for (const std::vector<std::string>& member : members) {
    const json::Json* value = &config;
    for (const std::string& name : member) {
      const auto it = value->is_object() ? value->find(name) : value->end();
      value = it != value->end() ? &*it : nullptr;
      if (value == nullptr) break;
    }
    if (value != nullptr) changes.push_back({member, *value});
  }
  try {
    json::Json written;
    rewrite_own_root_file(
        project.project_root, std::string(PROJECT_RC_FILE),
        [&](std::optional<std::string> now) -> std::optional<std::string> {
          if (!now) {
            written = config;  // a new file holds the whole configuration
          } else {
            std::vector<std::string> repeated;
            std::optional<json::Json> on_disk = settings_map_of(now, &repeated);
            if (!on_disk) throw std::runtime_error("the file no longer reads as a JSON object");
            refuse_repeated_members(repeated);
            written = std::move(*on_disk);
            for (const SettingChange& change : changes)
              apply_setting_change(written, change);
          }
          return settings_file_text(written);
        },
        {.max_bytes = kMaxSettingsFileBytes});
    json::Json stored = apply_defaults(written, default_project_config());
    check_and_report_setting_types(stored, SettingsFile::kProject, path.string());
    project.project_config = stored;
    loaded = {path, std::move(stored)};
    return true;
  } catch (const std::exception& e) {
    settings_store_log().exception("Error saving project config file {}: {}", path.string(),
                                   e.what());
    cout("\nFailed to save project configuration. " + std::string(e.what()), "yellow");
    return false;
  }
}

fs::path user_settings_path() {
  return files::home_directory() / USER_SETTINGS_FILE;
}

std::optional<json::Json> load_user_settings() {
  const fs::path path = user_settings_path();
  if (!fs::exists(path)) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    cout(fmt::format("\nError loading {}: {} is a folder, not a settings file.", USER_SETTINGS_FILE,
                     path.string()),
         "red");
    return std::nullopt;
  }
  std::string raw;
  try {
    raw = read_settings_file(fs::path(), path);
  } catch (const OwnFileError& e) {
    // A pipe, a device or a file over the limit: never waited on, never read whole.
    cout(fmt::format("\nError loading {}: {} The defaults are used.", USER_SETTINGS_FILE, e.what()),
         "red");
    return std::nullopt;
  } catch (const std::system_error& e) {
    // Unreadable (its permissions, say): left as it is, the sign-in it holds with it.
    cout(fmt::format("\nError loading {}: {} cannot be read ({}). The defaults are used for this "
                     "session and the file is left as it is, with your sign-in: make it readable "
                     "and start vilmep again.",
                     USER_SETTINGS_FILE, path.string(), e.code().message()),
         "red");
    return std::nullopt;
  }
  if (is_blank_settings_text(raw)) return std::nullopt;
  json::Json parsed;
  try {
    parsed = parse_settings_text(raw);
  } catch (const SettingsTextError& e) {
    cout(fmt::format("\nError loading {}: Invalid JSON format: {}. {}", path.string(), e.what(),
                     kBrokenFileLeft),
         "red");
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    cout(fmt::format("\nError loading {}: it is not a JSON object. {}", path.string(),
                     kBrokenFileLeft),
         "red");
  }
  check_and_report_setting_types(parsed, SettingsFile::kUser, path.string());
  return parsed;
}

std::optional<json::Json> read_user_setting(const std::vector<std::string>& member) {
  const fs::path path = user_settings_path();
  std::optional<std::string> bytes;
  try {
    bytes = read_settings_file(fs::path(), path);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  if (!bytes) return std::nullopt;
  std::optional<json::Json> settings = settings_map_of(bytes);
  if (!settings) throw std::runtime_error(path.string() + " does not read as a JSON object");
  const json::Json* value = &*settings;
  std::string group;
  for (const std::string& name : member) {
    if (!value->is_object()) {
      throw SettingGroupTypeError(fmt::format("\"{}\" holds {}, which is not a group of settings",
                                              group, shown_setting_value(*value)));
    }
    group += (group.empty() ? "" : ".") + name;
    const auto it = value->find(name);
    if (it == value->end()) return std::nullopt;
    value = &*it;
  }
  return *value;
}

void name_setting_problems() {
  std::vector<std::string> lines;
  const auto add = [&lines](const std::function<std::string()>& read, SettingsFile file,
                            const std::string& shown_path) {
    std::string text;
    try {
      text = read();
    } catch (const std::exception&) {
      return;  // what cannot be read was said when the settings were loaded
    }
    for (std::string& line : setting_name_lines(text, file, shown_path))
      lines.push_back(std::move(line));
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(project_rc_path(), ec))) {
    add([] { return read_settings_bytes(project_rc_name()); }, SettingsFile::kProject,
        project_rc_path().string());
  }
  const fs::path user = user_settings_path();
  add([&user] { return read_settings_file(fs::path(), user); }, SettingsFile::kUser, user.string());
  report_setting_lines(lines);
}

json::Json ensure_default_user_settings(const std::optional<json::Json>& user_settings) {
  const json::Json base =
      user_settings && user_settings->is_object() ? *user_settings : json::Json::object();
  return apply_defaults(base, default_user_settings());
}

void save_user_settings(const json::Json& user_settings) {
  try {
    files::write_atomic(user_settings_path(), settings_file_text(user_settings), {.mode = 0600});
  } catch (const std::exception& e) {
    settings_store_log().exception("Unable to save user settings:\n{}", e.what());
  }
}

void apply_setting_change(json::Json& settings, const SettingChange& change) {
  if (change.member.empty()) return;
  if (!settings.is_object()) settings = json::Json::object();
  json::Json* scope = &settings;
  for (std::size_t i = 0; i + 1 < change.member.size(); ++i) {
    const auto it = scope->find(change.member[i]);
    if (it == scope->end() || !it->is_object()) {
      if (!change.value) return;  // nothing there to remove
      (*scope)[change.member[i]] = json::Json::object();
    }
    scope = &(*scope)[change.member[i]];
  }
  if (change.value) {
    (*scope)[change.member.back()] = *change.value;
  } else {
    scope->erase(change.member.back());
  }
}

namespace {

// `change` made to ~/.vilmep.json as it is on disk, under its lock; see
// save_user_setting_changes. Answers why the file was not written, or none.
std::optional<std::string> change_user_settings_file(
    const json::Json& session_settings, const std::function<void(json::Json&)>& change) {
  const fs::path path = user_settings_path();
  try {
    files::rewrite_locked(path,
                          [&](std::optional<std::string> now) -> std::optional<std::string> {
                            std::vector<std::string> repeated;
                            std::optional<json::Json> on_disk = settings_map_of(now, &repeated);
                            refuse_repeated_members(repeated);
                            // A file that does not read as settings is the user's to mend: the
                            // defaults, or a change, are never written over it.
                            if (!on_disk) {
                              throw std::runtime_error(
                                  "it does not read as settings and is left as it is");
                            }
                            // A missing file is written anew from the session's settings.
                            if (!now) {
                              on_disk = session_settings.is_object() ? session_settings
                                                                     : json::Json::object();
                            }
                            const json::Json before = *on_disk;
                            change(*on_disk);
                            if (now && *on_disk == before)
                              return std::nullopt;  // nothing to write
                            return settings_file_text(*on_disk);
                          },
                          {.write = {.mode = 0600}, .max_bytes = kMaxSettingsFileBytes});
    return std::nullopt;
  } catch (const std::exception& e) {
    settings_store_log().exception("Unable to save user settings:\n{}", e.what());
    return e.what();
  }
}

}  // namespace

bool complete_user_settings_file(const json::Json& session_settings) {
  return !change_user_settings_file(session_settings, [](json::Json& on_disk) {
    on_disk = apply_defaults(on_disk, default_user_settings());
  });
}

bool save_user_setting_changes(json::Json& session_settings,
                               const std::vector<SettingChange>& changes) {
  for (const SettingChange& change : changes)
    apply_setting_change(session_settings, change);
  const std::optional<std::string> failure =
      change_user_settings_file(session_settings, [&changes](json::Json& on_disk) {
        for (const SettingChange& change : changes)
          apply_setting_change(on_disk, change);
      });
  // A command's confirmation follows: the user learns that it will not outlive the session.
  if (failure) {
    cout(fmt::format("\nThe change could not be saved to {} ({}); it holds for this session only.",
                     user_settings_path().string(), text::strip_control_sequences(*failure)),
         "yellow");
  }
  return !failure;
}

std::vector<std::string> load_ignore_files(const json::Json& ignore_files,
                                           const std::optional<fs::path>& project_root) {
  if (!json::is_truthy(ignore_files)) return {};
  if (!ignore_files.is_array()) {
    throw std::invalid_argument(
        fmt::format("ignore_files must be a list of strings, not {}", type_name(ignore_files)));
  }
  const fs::path base = project_root ? *project_root : fs::current_path();
  std::vector<std::string> patterns;
  std::unordered_set<std::string> seen;
  for (const json::Json& element : ignore_files) {
    if (element.is_null()) continue;
    if (!element.is_string()) {
      throw std::invalid_argument(
          fmt::format("expected str, found {} in ignore_files", type_name(element)));
    }
    const fs::path path(element.get<std::string>());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(base / path, ec))) continue;
    read_patterns(base, path, seen, patterns);
  }
  return patterns;
}

}  // namespace vilmep::config
