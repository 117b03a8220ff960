// Reading and writing the two configuration files and the ignore files.
//
// Project configuration (<project root>/.vilmeprc): loading never fails because of the file and
// never writes it; a bad file gives one red line and the defaults. Members of the wrong type
// are replaced by what is used instead and named once (setting_types). The loaded map is stored in
// the project state and refills its ignore patterns.
//
//   json::Json& config = load_project_config();      // the live map in the project state
//   json::Json changed = config;                      // settings commands change a copy...
//   changed["auto_commit"] = true;
//   if (save_project_config(changed)) ...             // ...which is stored only once saved
//
// User settings (~/.vilmep.json, the home folder taken from $HOME): load, complete with the
// defaults, save. A file that exists but holds broken JSON or a value other than an object is
// copied to ~/.vilmep.json.bak (yellow line) before anything can overwrite it. Commands change
// single members in the file as it is on disk (save_user_setting_changes).
//
// Both files are written as indent-2 JSON with ASCII escapes and no final line break, through a
// temporary file in the same folder that is renamed over the old one. ~/.vilmep.json and its
// backup hold the sign-in token: they are written with mode 0600 whatever mode they had; the
// project configuration keeps its mode.
//
// Threads: synchronous; the loop thread calls them and blocks for the short file access. A save
// waits for another process's lock on the file only within files::LockedRewriteOptions'
// lock_wait (then it fails and says so) and reads the file only within kMaxSettingsFileBytes.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::config {

// Loads the project configuration merged with its defaults, stores it in the project state's
// `project_config`, refills the project state's `ignore`, and answers the stored map. Throws
// only when the session record does not exist.
json::Json& load_project_config();

// Writes to .vilmeprc the members in which `config` differs from the map load_project_config
// last answered (the map a settings command copied), in the file as it is on disk: read,
// change, write atomically under a lock, so that another session's change or a hand edit made
// meanwhile stays. A new file is written whole. The stored map becomes the file's content with
// its defaults. Answers false (after a yellow "\nFailed to save project configuration. " and
// the cause) when the write fails. A .vilmeprc that cannot be read as a JSON object is not
// overwritten: one red line, false.
// `members` names members the command set, written even where they equal the loaded map (a
// member of the wrong type was replaced there by the value the command sets).
bool save_project_config(const json::Json& config,
                         const std::vector<std::vector<std::string>>& members = {});

// The parsed content of ~/.vilmep.json (any JSON value; a leading byte-order mark is read as
// nothing), or none when the file is missing, blank, not valid JSON, nested deeper than the JSON
// reader allows or not UTF-8 (red line "\nError loading <path>: Invalid JSON format: <cause>."
// with the cause's byte, settings_text.hpp, then the backup), a folder, or no regular file or over
// kMaxSettingsFileBytes (a red line naming it; it is opened without blocking and never read past
// the limit), or that cannot be read (a red line naming the cause; the file is left as it is).
// Throws when the file is broken and cannot be backed up.
std::optional<json::Json> load_user_settings();

// A group of settings on the way to a member holds a value that is not a group ("balance":
// "off"); the text names the group and its value.
class SettingGroupTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The member `member` ({"balance", "auto_charge"}) of ~/.vilmep.json as the file holds it now,
// read with the same guard as at start: none when the file or the member is absent. Throws
// SettingGroupTypeError when a group on the way is not a map, and other errors when the file
// cannot be read as a settings file or is not a JSON object. Blocking: a worker thread.
std::optional<json::Json> read_user_setting(const std::vector<std::string>& member);

// Names, once per session in yellow lines with the file and the member, what the settings files
// hold that the program does not use: a member written more than once (only its last value is
// read, and saves to that file are refused until it is written once, so none drops the other)
// and a member it does not know (a misspelt name). Files that cannot be read are passed over:
// loading them said why. For the start of a session.
void name_setting_problems();

// `user_settings` (an empty map when it is not an object) completed with the defaults.
json::Json ensure_default_user_settings(const std::optional<json::Json>& user_settings);

// Writes the settings to ~/.vilmep.json; a failure is logged ("Unable to save user
// settings:\n..."), never raised.
void save_user_settings(const json::Json& user_settings);

// One member of a settings map: its names from the top ({"balance", "auto_charge"}) and its new
// value; none removes it.
struct SettingChange {
  std::vector<std::string> member;
  std::optional<json::Json> value;
};

// Sets or removes the member in `settings` (made a map when it is none), making the maps on the
// way; removing from a map that is not there does nothing.
void apply_setting_change(json::Json& settings, const SettingChange& change);

// Applies `changes` to `session_settings` and to ~/.vilmep.json as it is on disk: read, change,
// write atomically, under a lock on the file, so that another session's settings and a hand
// edit made meanwhile stay. A file that does not read as a JSON object is copied to .bak first
// (yellow line) and the session's settings are written in its place. Answers whether the file
// was written; a failure is logged ("Unable to save user settings:\n..."), never raised, and a
// yellow line says that the change holds for this session only.
bool save_user_setting_changes(json::Json& session_settings,
                               const std::vector<SettingChange>& changes);

// Adds to ~/.vilmep.json the default members it lacks and keeps every member it holds, in the
// same way; `session_settings` stands in for a file that does not read as a JSON object.
bool complete_user_settings_file(const json::Json& session_settings);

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
