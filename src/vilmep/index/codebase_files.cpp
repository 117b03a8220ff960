// The project file list: one walk of the project tree under the configured ignore files.
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/fswalk/fswalk.hpp"
#include "base/gitignore/gitignore.hpp"
#include "base/json/json.hpp"
#include "base/text/path.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/index/codebase.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// The form the matcher sees of a walked path whose names hold a "\": every "\" read as a
// separator, then normalised; a folder keeps its trailing "/".
std::string matching_form(std::string_view path) {
  const bool folder = path.ends_with('/');
  if (folder) path.remove_suffix(1);
  std::string posix(path);
  std::replace(posix.begin(), posix.end(), '\\', '/');
  posix = text::pure_posix_path(posix);
  if (folder) posix += '/';
  return posix;
}

// Whether a walked path is a folder named ".git" (a repository's own data, at any depth).
bool is_git_folder(std::string_view path) {
  if (!path.ends_with('/')) return false;
  path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".git";
}

// Whether the configured ignore files name the root's .gitignore: then the .gitignore files of
// the folders below apply as well, as git reads them.
bool follows_gitignore(const std::vector<std::string>& ignore_files) {
  return std::any_of(ignore_files.begin(), ignore_files.end(), [](const std::string& name) {
    return fs::path(name).lexically_normal() == ".gitignore";
  });
}

// The lines of `folder`'s .gitignore ("a/b/"); none when it has none, or one vilmep does not
// read (a link, not a regular file, too large: git does not follow a linked one either).
std::vector<std::string> folder_ignore_lines(const fs::path& root, std::string_view folder) {
  const std::string name = std::string(folder) + ".gitignore";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root / name, ec))) return {};
  try {
    return gitignore::split_lines(read_settings_file(root, name));
  } catch (const OwnFileError&) {
    return {};
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

std::vector<std::string> read_ignore_lines(const fs::path& root,
                                           const std::vector<std::string>& ignore_files) {
  std::vector<std::string> lines;
  for (const std::string& name : ignore_files) {
    if (name.empty()) continue;         // names no file
    const fs::path path = root / name;  // an absolute name replaces the root
    if (!fs::exists(path)) continue;
    const std::string content = read_settings_file(root, name);
    if (!text::is_valid_utf8(content)) {
      throw std::runtime_error("cannot read " + path.string() + ": not UTF-8 text");
    }
    std::vector<std::string> more = gitignore::split_lines(content);
    lines.insert(lines.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return lines;
}

std::vector<std::string> configured_ignore_files(const ProjectState& project) {
  if (!project.project_config || !project.project_config->is_object()) return {};
  const auto it = project.project_config->find("ignore_files");
  if (it == project.project_config->end() || it->is_null()) return {};
  std::vector<std::string> names;
  if (it->is_array()) {
    for (const json::Json& element : *it) {
      if (!element.is_string()) break;
      names.push_back(element.get<std::string>());
    }
    if (names.size() == it->size()) return names;
  }
  throw std::invalid_argument("ignore_files must be a list of strings");
}

std::vector<std::string> gen_project_files_list(const fs::path& root_folder,
                                                const std::vector<std::string>& ignore_files) {
  const fs::path root = fs::absolute(root_folder).lexically_normal();
  const gitignore::Matcher root_rules(read_ignore_lines(root, ignore_files));
  const bool nested = follows_gitignore(ignore_files);
  const gitignore::TreeMatcher ignore(root_rules, [&root, nested](std::string_view folder) {
    return nested ? folder_ignore_lines(root, folder) : std::vector<std::string>{};
  });
  fswalk::Options options;
  options.on_unreadable = fswalk::OnUnreadable::kFail;
  // A repository's own data is never listed, whatever the ignore files say (or when there are
  // none, as in a project whose set-up has not run).
  options.exclude = [&ignore, &root_rules, nested](std::string_view path) {
    if (is_git_folder(path)) return true;
    if (root_rules.empty() && !nested) return false;
    if (path.find('\\') == std::string_view::npos) return ignore.matches(path);
    return ignore.matches(matching_form(path));
  };
  return fswalk::list_files(root, options);
}

aio::Awaitable<void> set_project_files() {
  const ProjectState& project = get_project_state();
  fs::path root = project.project_root;
  std::vector<std::string> ignore_files = configured_ignore_files(project);
  auto walk = [root = std::move(root), ignore_files = std::move(ignore_files)] {
    return gen_project_files_list(root, ignore_files);
  };
  std::vector<std::string> files = co_await aio::to_thread(walk);
  get_project_state().project_files = std::move(files);
}

}  // namespace vilmep
