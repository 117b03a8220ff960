// Reading and writing the two configuration files and the ignore files.
//
// Project configuration (<project root>/.vilmeprc): loading never fails because of the file and
// never writes it; a bad file gives one red line and the defaults. The loaded map is stored in
// the project state and refills its ignore patterns.
//
//   json::Json& config = load_project_config();      // the live map in the project state
//   json::Json changed = config;                      // settings commands change a copy...
//   changed["auto_commit"] = true;
//   if (save_project_config(changed)) ...             // ...which is stored only once saved
//
// User settings (~/.vilmep.json, the home folder taken from $HOME): load, complete with the
// defaults, save. A file that exists but holds broken JSON or a value other than an object is
// copied to ~/.vilmep.json.bak (yellow line) before anything can overwrite it.
//
// Both files are written as indent-2 JSON with ASCII escapes and no final line break, through a
// temporary file in the same folder that is renamed over the old one. ~/.vilmep.json and its
// backup hold the sign-in token: they are written with mode 0600 whatever mode they had; the
// project configuration keeps its mode.
//
// Threads: synchronous; the loop thread calls them and blocks for the short file access.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::config {

// Loads the project configuration merged with its defaults, stores it in the project state's
// `project_config`, refills the project state's `ignore`, and answers the stored map. Throws
// only when the session record does not exist.
json::Json& load_project_config();

// Writes `config` to .vilmeprc and stores it in the project state; answers false (after a
// yellow "\nFailed to save project configuration. " and the cause) when the write fails. A
// .vilmeprc that cannot be read as a JSON object is not overwritten: one red line, false.
bool save_project_config(const json::Json& config);

// The parsed content of ~/.vilmep.json (any JSON value), or none when the file is missing,
// blank or not valid JSON (red line "\nError loading .vilmep.json: Invalid JSON format.").
// Throws when the file cannot be read or decoded as UTF-8, nests deeper than the JSON reader
// allows (json::NestingTooDeepError), or is broken and cannot be backed up.
std::optional<json::Json> load_user_settings();

// `user_settings` (an empty map when it is not an object) completed with the defaults.
json::Json ensure_default_user_settings(const std::optional<json::Json>& user_settings);

// Writes the settings to ~/.vilmep.json; a failure is logged ("Unable to save user
// settings:\n..."), never raised.
void save_user_settings(const json::Json& user_settings);

// The patterns of the ignore files, each once, in order of first occurrence. Relative paths start
// at `project_root` (the current directory when none). Missing or unreadable files are skipped;
// a file with invalid UTF-8 contributes the lines before the first bad byte. An `ignore_files`
// that is not a list (other than null, false, 0 or "") or holds a non-string element throws
// std::invalid_argument; null elements are skipped.
std::vector<std::string> load_ignore_files(
    const json::Json& ignore_files,
    const std::optional<std::filesystem::path>& project_root = std::nullopt);

// The path of the user settings file: the home folder joined with USER_SETTINGS_FILE.
std::filesystem::path user_settings_path();

}  // namespace vilmep::config
