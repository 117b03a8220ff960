// The type each known setting must have, so that no setting is ever read by truthiness: a text
// where on or off belongs ("auto_commit": "no") is no "on". A member of the wrong type is
// replaced by what is used instead (its default) and named once per session in a yellow line:
// which file, which member, what it holds, what is used instead.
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
// Members that are absent, or unknown to the program, are left alone. `shown_path` names the
// file in the lines.
std::vector<std::string> check_setting_types(json::Json& settings, SettingsFile file,
                                             std::string_view shown_path);

// check_setting_types, with each line printed in yellow the first time this process meets it.
void check_and_report_setting_types(json::Json& settings, SettingsFile file,
                                    std::string_view shown_path);

}  // namespace vilmep::config
