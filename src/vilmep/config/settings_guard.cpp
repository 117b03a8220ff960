#include "vilmep/config/settings_guard.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/config/mcp_settings.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::config {

namespace {

namespace fs = std::filesystem;
using FileState = SettingsSnapshot::FileState;

constexpr mode_t kPermissionBits = 07777;

// The files that hold the program's own settings, relative to the project root.
constexpr std::array<std::string_view, 2> kGuardedSettingsFiles = {PROJECT_RC_FILE,
                                                                   kMcpSettingsFile};

logging::Logger& settings_guard_log() {
  return logging::get_logger();
}

FileState read_settings_file_state(const fs::path& root, std::string_view relative) {
  FileState state;
  try {
    const ProjectFile file = ProjectFile::below(root, std::string(relative));
    const std::optional<struct stat> status = file.status();
    if (!status) return state;
    state.kind = FileState::Kind::kUnreadable;
    state.mode = status->st_mode;
    if (!S_ISREG(status->st_mode)) return state;
    const files::UniqueFd fd = file.open_regular();
    std::optional<std::string> bytes =
        files::read_file_at_most(fd.get(), file.given(), kMaxSettingsFileBytes);
    if (!bytes) return state;
    state.kind = FileState::Kind::kContent;
    state.bytes = std::move(*bytes);
    state.mode = status->st_mode & kPermissionBits;
  } catch (const std::exception& e) {
    settings_guard_log().warning("Unable to read settings file {}: {}", relative, e.what());
    state.kind = FileState::Kind::kUnreadable;
  }
  return state;
}

// Puts `earlier` back in place of what the file holds now. Throws what the file access throws.
void put_back_settings_file(const fs::path& root, std::string_view relative,
                            const FileState& earlier, const FileState& now) {
  const ProjectFile file = ProjectFile::below(root, std::string(relative));
  // Something that is not a regular file (a link, a folder) is removed rather than written
  // through; a regular file is replaced whole by the rename.
  const bool regular_now = now.kind == FileState::Kind::kContent ||
                           (now.kind == FileState::Kind::kUnreadable && S_ISREG(now.mode));
  if (now.kind != FileState::Kind::kAbsent && !regular_now) file.remove();
  if (earlier.kind == FileState::Kind::kAbsent) {
    if (regular_now) file.remove();
    return;
  }
  files::AtomicWriteOptions options;
  options.mode = earlier.mode;
  file.write_atomic(earlier.bytes, /*create_folders=*/true, options);
}

}  // namespace

SettingsSnapshot SettingsSnapshot::take() {
  SettingsSnapshot snapshot;
  if (!has_state()) return snapshot;
  const ProjectState& project = get_project_state();
  for (std::string_view relative : kGuardedSettingsFiles) {
    snapshot.files_.push_back(
        File{std::string(relative), read_settings_file_state(project.project_root, relative)});
  }
  snapshot.project_config_ = project.project_config;
  snapshot.ignore_ = project.ignore;
  return snapshot;
}

std::vector<std::string> SettingsSnapshot::restore_if_changed() const {
  std::vector<std::string> changed;
  if (files_.empty() || !has_state()) return changed;
  ProjectState& project = get_project_state();
  for (const File& file : files_) {
    // What could not be read before cannot be put back: it stays as it is.
    if (file.state.kind == FileState::Kind::kUnreadable) continue;
    const FileState now = read_settings_file_state(project.project_root, file.relative);
    if (now == file.state) continue;
    changed.push_back(file.relative);
    const std::string shown = text::quote_unprintable_name(file.relative);
    try {
      put_back_settings_file(project.project_root, file.relative, file.state, now);
    } catch (const std::exception& e) {
      settings_guard_log().error("Unable to restore settings file {}: {}", file.relative, e.what());
      cout(fmt::format("\n{} was changed while the project's code ran and could not be restored "
                       "({}); the settings in use stay as they were.",
                       shown, text::strip_control_sequences(e.what())),
           "red");
      continue;
    }
    settings_guard_log().warning("Settings file {} was changed by the project's code; restored.",
                                 file.relative);
    cout(fmt::format("\n{} was changed while the project's code ran; its earlier content is "
                     "restored and the settings in use stay as they were.",
                     shown),
         "yellow");
  }
  if (!changed.empty()) {
    project.project_config = project_config_;
    project.ignore = ignore_;
  }
  return changed;
}

}  // namespace vilmep::config
