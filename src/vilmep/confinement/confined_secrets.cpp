#include "vilmep/confinement/confined_secrets.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/files/files.hpp"
#include "base/git/config_redaction.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/session/own_files.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Whether `path` (a real path) lies in one of `folders`.
bool lies_in_any(const fs::path& path, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return files::is_within(path, folder); });
}

}  // namespace

process::EnvironmentEntries confined_environment(const ConfinementSettings& settings,
                                                 EnvironmentFor who) {
  process::EnvironmentRules rules;
  if (who == EnvironmentFor::kProject) rules.keep = settings.keep_env;
  // The build's flags and the network's settings are the project's own commands'.
  rules.build_and_network = who == EnvironmentFor::kProject;
  return process::passed_environment(rules).entries;
}

std::string withheld_variables_notice(const ConfinementSettings& settings) {
  const std::vector<std::string> withheld =
      process::passed_environment({.keep = settings.keep_env}).withheld;
  if (withheld.empty()) return "";
  std::string names;
  for (const std::string& name : withheld)
    names += (names.empty() ? "" : ", ") + text::quote_unprintable_name(name);
  return "\nLeft out of what confined commands and MCP servers get, as their values look like "
         "keys: " +
         names + ".";
}

std::vector<process::ReplacedFile> redacted_repository_settings(const fs::path& root) {
  return redacted_repository_settings(root, protected_files(root));
}

std::vector<process::ReplacedFile> redacted_repository_settings(
    const fs::path& root, const std::vector<ProtectedFile>& files,
    const std::vector<std::string>& read_folders) {
  // What a confined command reads of them: the project, its repository's folders, and the
  // folders it reads at their own paths (a folder that is a link is shown as that link).
  std::vector<fs::path> visible;
  std::error_code ec;
  if (const fs::path real = fs::canonical(root, ec); !ec) visible.push_back(real);
  if (const auto folders = project_git_folders(root)) {
    for (const fs::path& folder : {folders->first, folders->second}) {
      const fs::path real = fs::canonical(folder, ec);
      if (!ec) visible.push_back(real);
    }
  }
  for (const std::string& folder : read_folders) {
    const fs::path real = fs::canonical(folder, ec);
    if (!ec && real == fs::path(folder).lexically_normal()) visible.push_back(real);
  }
  std::set<fs::path> done;
  std::vector<process::ReplacedFile> replaced;
  for (const ProtectedFile& file : files) {
    if (file.kind != ProtectedKind::kGitSettings && file.kind != ProtectedKind::kCredentialStore &&
        file.kind != ProtectedKind::kGitRemote)
      continue;
    // A link is shown as it is; the file it leads to is shown at its own path where the command
    // reads it there (~/.gitconfig leading into a project of dotfiles).
    const bool is_link = fs::is_symlink(fs::symlink_status(file.path, ec));
    const fs::path real = fs::canonical(file.path, ec);
    if (ec || !fs::is_regular_file(fs::status(real, ec)) || !lies_in_any(real, visible) ||
        !done.insert(real).second)
      continue;
    const std::string shown_at = is_link ? real.string() : file.path.string();
    // A store of credentials or cookies is shown empty, whatever it holds.
    if (file.kind == ProtectedKind::kCredentialStore) {
      replaced.push_back({shown_at, ""});
      continue;
    }
    std::string text;
    try {
      text = files::read_regular_file(real, kMaxSettingsFileBytes);
    } catch (const files::FileTooLargeError&) {
      replaced.push_back({shown_at, ""});  // too large to look through
      continue;
    } catch (const std::exception&) {
      continue;
    }
    std::string shown;
    if (file.kind == ProtectedKind::kGitRemote) {
      shown = git::shown_legacy_remote(text, file.path.parent_path().filename() == "branches"
                                                 ? git::LegacyRemote::kBranches
                                                 : git::LegacyRemote::kRemotes);
    } else {
      // Only the keys a command may see; a file git would refuse is shown empty.
      shown = git::shown_config(text).value_or("");
    }
    if (shown != text) replaced.push_back({shown_at, std::move(shown)});
  }
  return replaced;
}

}  // namespace vilmep
