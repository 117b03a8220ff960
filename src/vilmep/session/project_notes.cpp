#include "vilmep/session/project_notes.hpp"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

// Writes the note without escape sequences or control characters (line breaks and tabs stay):
// whoever prints it later shows what it says.
void save_project_text(std::string_view relative, std::string_view content) {
  const fs::path path = get_project_state().project_root / relative;
  try {
    write_own_file(get_project_state().project_root, relative, text::clean_input(content));
  } catch (const std::exception& e) {
    logging::get_logger().error("Could not save {}: {}", path.string(), e.what());
  }
}

// The text of the project's regular file `relative` (invalid UTF-8 replaced), read as settings
// files are; empty when there is none or it cannot be read (logged).
std::string read_text_if_present(const fs::path& root, std::string_view relative) {
  const fs::path path = root / relative;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  try {
    return text::to_valid_utf8(read_settings_file(root, relative));
  } catch (const std::exception& e) {
    logging::get_logger().warning("Could not read {}: {}", path.string(), e.what());
    return {};
  }
}

}  // namespace

bool is_initialised() {
  // The settings commands write .vilmeprc as well; only the set-up writes the ignore file, and
  // every project it prepared, in any version, holds one. A set-up that wrote it and then stopped
  // (cancelled, failed, abandoned at its review) left its pending mark.
  const fs::path& root = get_project_state().project_root;
  std::error_code ec;
  return fs::is_regular_file(root / PROJECT_IGNORE_FILE, ec) &&
         !fs::exists(fs::symlink_status(root / kSetupPendingFile, ec));
}

void mark_setup_started() {
  write_own_file(get_project_state().project_root, kSetupPendingFile, "");
}

void mark_setup_completed() {
  // Removed in the `.vilmep` folder that was checked, never through a link that replaced it.
  files::UniqueFd folder;
  try {
    folder = open_own_folder(get_project_state().project_root, VILMEP_DIR, /*create=*/false);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return;
    throw;
  }
  const std::string name = fs::path(kSetupPendingFile).filename().string();
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), std::string(kSetupPendingFile));
}

void save_last_goal(std::string_view text) {
  save_project_text(LAST_GOAL_FILE, text);
}

void save_last_proposal(std::string_view text) {
  save_project_text(LAST_PROPOSAL_FILE, text);
}

std::string load_last_goal() {
  return read_text_if_present(get_project_state().project_root, LAST_GOAL_FILE);
}

std::string get_agents_file_contents(const fs::path& project_root) {
  return read_text_if_present(project_root, "AGENTS.md");
}

}  // namespace vilmep
