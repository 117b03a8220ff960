// The type each known setting must have, so that no setting is ever read by truthiness: a text
// where on or off belongs ("auto_commit": "no") is no "on". A member of the wrong type is
// replaced by what is used instead (its default; off for a switch that spends money, such as
// balance.auto_charge) and named once per session in a yellow line: which file, which member,
// what it holds, what is used instead.
//
//   json::Json config = ...;                       // parsed .vilmeprc with its defaults
//   check_setting_types(config, SettingsFile::kProject, path);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::config {

enum class SettingsFile { kProject, kUser };

// Replaces every known member of `settings` (a map) whose value has the wrong type by what is
// used instead, and answers one line per replacement:
//   `.vilmeprc`: "auto_commit" holds "no", which is not on or off; off is used instead.
// A known group of the wrong type is replaced by its defaults, with its switches that spend money
// off, and named the same way:
//   `~/.vilmep.json`: "balance" holds "off", which is not a group of settings; its defaults are
//   used instead, with "auto_charge" off.
// A money value over the limit, and a rate below a cent, are named like a wrong type. A command
// (testing, building, linting) holding a control character is shown escaped and not used, and its
// block is turned off:
//   `.vilmeprc`: "testing.command" holds "true \x1b]0;x\x07", which holds a control character
//   (\x1b) that would hide part of it on the screen; it is not used, and "testing" is off.
// Members that are absent, or unknown to the program, are left alone. `shown_path` names the
// file in the lines.
std::vector<std::string> check_setting_types(json::Json& settings, SettingsFile file,
                                             std::string_view shown_path);

// One line for each member of `settings` (a map as the file holds it) that the program does not
// know, a misspelt name included:
//   `.vilmeprc`: "auto_comit" is not a setting Vilmep knows; it is not used.
// Members of a known group are checked by their full name ("balance.charge_amout").
std::vector<std::string> unknown_settings(const json::Json& settings, SettingsFile file,
                                          std::string_view shown_path);

// What a settings file holds, as the lines above show it: as JSON writes it on one line, cut to
// 40 characters.
std::string shown_setting_value(const json::Json& value);

// Prints each line in yellow the first time this process meets it.
void report_setting_lines(const std::vector<std::string>& lines);

// check_setting_types, with each line printed in yellow the first time this process meets it.
void check_and_report_setting_types(json::Json& settings, SettingsFile file,
                                    std::string_view shown_path);

}  // namespace vilmep::config
