// The program's own settings files, kept as the user made them while the project's code runs.
//
// A step that runs the project's code (its tests, its linter, its build, a test command the
// model found, the shell of the code writer) runs code the model may have written, and that code
// can rewrite the program's settings: .vilmeprc and .vilmep/mcp.json. A SettingsSnapshot taken
// before such a step remembers what each file held (its bytes and mode, or that it did not
// exist) and the session's project configuration. restore_if_changed() afterwards names every
// file the step changed in a yellow line, puts its earlier content back (a temporary file
// renamed over it, the earlier mode kept; a file the step created is removed) and sets the
// session's configuration back to what it was, so that the settings the user made stay in force
// and the step's own are never followed.
//
//   config::SettingsSnapshot settings = config::SettingsSnapshot::take();
//   ShellResult result = co_await run_shell_command(test_command);
//   settings.restore_if_changed();
//
// Files are reached below the project root without following a link and read only up to
// kMaxSettingsFileBytes, as the settings are; a file that could not be read when the snapshot was
// taken (a link, a folder, a larger file) is left as it is. A file that cannot be restored gets a
// red line that says so. Neither call throws.
//
// Threads: synchronous, on the loop thread (the short file access of settings_store).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/json/json.hpp"

namespace vilmep::config {

class SettingsSnapshot {
 public:
  // What the settings files and the session's project configuration hold now.
  static SettingsSnapshot take();

  // Puts back every settings file that differs from the snapshot, with a yellow line naming it,
  // and then the session's project configuration. Answers the files it found changed
  // (project-relative), in a fixed order; none when nothing changed.
  std::vector<std::string> restore_if_changed() const;

  // What one file held: nothing (absent), its bytes and permission bits, or something that
  // could not be read as a settings file.
  struct FileState {
    enum class Kind { kAbsent, kContent, kUnreadable };
    Kind kind = Kind::kAbsent;
    std::string bytes;
    mode_t mode = 0;
    bool operator==(const FileState&) const = default;
  };

 private:
  struct File {
    std::string relative;
    FileState state;
  };

  std::vector<File> files_;
  std::optional<json::Json> project_config_;
  std::vector<std::string> ignore_;
};

}  // namespace vilmep::config
