#include "vilmep/ai/tools/git_include_guard.hpp"

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files/files.hpp"
#include "base/git/git.hpp"

#include "vilmep/ai/tools/write_guard.hpp"

namespace vilmep::ai::tools {

namespace {

namespace fs = std::filesystem;

// The files the settings of the repository holding `root` are read from, inside its work tree.
std::vector<fs::path> included_settings(const fs::path& root) {
  try {
    return git::work_tree_settings(root).files;
  } catch (const git::NotARepositoryError&) {
    return {};
  } catch (const git::ExecutableError&) {
    return {};
  } catch (const git::CommandError&) {
    return {};  // settings git cannot read start nothing: git stops at them
  }
}

bool same_file(const fs::path& settings, const fs::path& resolved) {
  if (settings.lexically_normal() == resolved) return true;
  try {
    return files::real_path(settings) == resolved;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void refuse_git_settings_write(const ProjectFile& file) {
  for (const fs::path& settings : included_settings(file.real_root())) {
    if (!same_file(settings, file.resolved())) continue;
    throw ProtectedPathError(fmt::format(
        "{} holds settings of this repository's git (its configuration includes it), which the "
        "file tools may not change; a shell command the user approves can",
        file.given()));
  }
}

}  // namespace vilmep::ai::tools
