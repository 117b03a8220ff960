#include "vilmep/ai/tools/write_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/text/invisible.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/git_include_guard.hpp"
#include "vilmep/env.hpp"

namespace vilmep::ai::tools {

namespace {

namespace fs = std::filesystem;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> names_of(std::string_view relative) {
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string_view name = relative.substr(at, slash - at);
    if (!name.empty() && name != ".") names.push_back(name);
    at = slash + 1;
  }
  return names;
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw std::system_error(errno, std::generic_category(), path.string());
}

// Whether `folder`, once `created` is among its entries, is what git takes for a repository's
// own folder: HEAD, and either commondir or objects and refs.
bool is_repository_folder(const fs::path& folder, std::string_view created) {
  const auto has = [&](std::string_view name) {
    return same_name(created, name) || entry_exists(folder / name);
  };
  return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
}

// Whether `name` holds a control character or one that can reorder or hide text, so that a
// listing would show it as something other than what it is.
bool is_unshowable_name(std::string_view name) {
  if (text::find_control_character(name)) return true;
  const std::u32string points = text::decode(text::to_valid_utf8(name));
  return std::any_of(points.begin(), points.end(), text::hides_or_reorders);
}

}  // namespace

void refuse_protected_write(const ProjectFile& file, bool deleting) {
  const std::vector<std::string_view> names = names_of(file.relative());
  for (std::string_view name : names) {
    if (same_name(name, ".git")) {
      throw ProtectedPathError(
          fmt::format("{} is inside git's own files (.git), which the file tools may not change",
                      file.given()));
    }
  }
  if (!names.empty() && (same_name(names.front(), VILMEP_DIR) ||
                         (names.size() == 1 && same_name(names.front(), PROJECT_RC_FILE)))) {
    throw ProtectedPathError(fmt::format(
        "{} is one of vilmep's own control files ({}/, {}), which the file tools may not change",
        file.given(), VILMEP_DIR, PROJECT_RC_FILE));
  }
  refuse_git_settings_write(file);
  if (deleting) return;
  fs::path folder = file.real_root();
  std::string relative_folder;
  for (std::string_view name : names) {
    if (is_unshowable_name(name) && !entry_exists(folder / name)) {
      throw ProtectedPathError(fmt::format(
          "{} would create the name {}, which holds a control or bidirectional character; the file "
          "tools create only names that show as they are",
          text::quote_unprintable_name(file.given()), text::quote_unprintable_name(name)));
    }
    if (is_repository_folder(folder, name)) {
      throw ProtectedPathError(fmt::format(
          "{} is in a folder that git would take for a repository ({}), which the file tools "
          "may not write",
          file.given(), relative_folder.empty() ? "the project root" : relative_folder));
    }
    folder /= name;
    if (!relative_folder.empty()) relative_folder += '/';
    relative_folder += name;
  }
}

void refuse_own_folder_read(const ProjectFile& file) {
  const std::vector<std::string_view> names = names_of(file.relative());
  if (!names.empty() && same_name(names.front(), VILMEP_DIR)) {
    throw ProtectedPathError(fmt::format(
        "{} is in vilmep's own folder ({}/), whose settings the file tools never read",
        file.given(), VILMEP_DIR));
  }
}

}  // namespace vilmep::ai::tools
