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

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// git's own bound on nested includes.
constexpr int kMaxIncludeDepth = 10;
constexpr std::size_t kMaxSettingsBytes = 4 << 20;
// How many entries of the git folder's modules and worktrees are looked through.
constexpr std::size_t kMaxNestedEntries = 100000;

// The project's git folder and the folder it shares settings with (they differ in a linked work
// tree: a ".git" file naming its folder, which names the common one); none without a repository.
std::optional<std::pair<fs::path, fs::path>> git_folders(const fs::path& root) {
  std::error_code ec;
  const fs::path dot_git = root / ".git";
  const fs::file_status status = fs::symlink_status(dot_git, ec);
  if (fs::is_directory(status)) return std::make_pair(dot_git, dot_git);
  if (!fs::is_regular_file(status)) return std::nullopt;
  try {
    const std::string text = files::read_regular_file(dot_git, kMaxSettingsBytes);
    if (!text.starts_with("gitdir:")) return std::nullopt;
    fs::path git_dir(text::strip(text.substr(7)));
    if (git_dir.is_relative()) git_dir = root / git_dir;
    git_dir = git_dir.lexically_normal();
    fs::path common = git_dir;
    if (fs::exists(git_dir / "commondir", ec)) {
      fs::path named(
          text::strip(files::read_regular_file(git_dir / "commondir", kMaxSettingsBytes)));
      common = (named.is_relative() ? git_dir / named : named).lexically_normal();
    }
    return std::make_pair(git_dir, common);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool lies_in(const fs::path& path, const fs::path& folder) {
  return files::is_within(path, folder);
}

struct Redaction {
  fs::path root;
  std::vector<fs::path> visible;  // folders a confined command reads (real paths)
  std::set<fs::path> done;
  std::vector<process::ReplacedFile> replaced;

  void add(const fs::path& file, int depth) {
    std::error_code ec;
    if (depth > kMaxIncludeDepth || !fs::is_regular_file(fs::symlink_status(file, ec))) return;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !done.insert(real).second) return;
    if (std::none_of(visible.begin(), visible.end(),
                     [&](const fs::path& folder) { return lies_in(real, folder); }))
      return;
    std::string text;
    try {
      text = files::read_regular_file(file, kMaxSettingsBytes);
    } catch (const files::FileTooLargeError&) {
      replaced.push_back({file.lexically_normal().string(), ""});  // too large to look through
      return;
    } catch (const std::exception&) {
      return;
    }
    const std::string shown = git::redacted_config(text);
    if (shown != text) replaced.push_back({file.lexically_normal().string(), shown});
    for (const std::string& include : git::config_include_paths(text)) {
      // "~/..." lies in the home folder, which confined commands do not see.
      if (include.empty() || include.starts_with("~")) continue;
      const fs::path named(include);
      add(named.is_relative() ? file.parent_path() / named : named, depth + 1);
    }
    for (const std::string& store : git::config_credential_stores(text)) {
      if (store.empty() || store.starts_with("~")) continue;
      // git runs the helper where it works: the project's root, or a folder below it.
      const fs::path named(store);
      blank(named.is_relative() ? root / named : named);
    }
  }

  // A credential store is shown empty, whatever it holds.
  void blank(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !done.insert(real).second) return;
    if (std::none_of(visible.begin(), visible.end(),
                     [&](const fs::path& folder) { return lies_in(real, folder); }))
      return;
    replaced.push_back({file.lexically_normal().string(), ""});
  }

  // The settings of every submodule (modules/<name>/config, nested ones too) and of every linked
  // work tree (worktrees/<name>/config.worktree) the repository's git folder holds.
  void add_nested(const fs::path& common) {
    std::error_code ec;
    std::size_t seen = 0;
    for (const char* folder : {"modules", "worktrees"}) {
      fs::recursive_directory_iterator it(common / folder, ec), end;
      for (; !ec && it != end && seen < kMaxNestedEntries; it.increment(ec), ++seen) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // A repository's objects and refs hold no settings: never walked.
        if (it->is_directory(ec) && (name == "objects" || name == "refs" || name == "logs")) {
          it.disable_recursion_pending();
          continue;
        }
        if (name == "config" || name == "config.worktree") add(path, 0);
      }
    }
  }
};

}  // namespace

process::EnvironmentEntries confined_environment(const ConfinementSettings& settings,
                                                 EnvironmentFor who) {
  process::EnvironmentRules rules;
  if (who == EnvironmentFor::kProject) rules.keep = settings.keep_env;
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
  Redaction redaction{.root = root};
  std::error_code ec;
  if (const fs::path real = fs::canonical(root, ec); !ec) redaction.visible.push_back(real);
  if (const auto folders = git_folders(root)) {
    const auto& [git_dir, common] = *folders;
    for (const fs::path& folder : {git_dir, common}) {
      const fs::path real = fs::canonical(folder, ec);
      if (!ec) redaction.visible.push_back(real);
    }
    redaction.add(common / "config", 0);
    redaction.add(git_dir / "config.worktree", 0);
    redaction.add_nested(common);
  }
  // The folder GIT_DIR names is the repository's, wherever it lies in the project.
  if (const char* named = std::getenv("GIT_DIR"); named != nullptr && named[0] != '\0') {
    const fs::path folder = fs::absolute(named, ec);
    if (!ec) {
      redaction.add(folder / "config", 0);
      redaction.add(folder / "config.worktree", 0);
    }
  }
  return std::move(redaction.replaced);
}

}  // namespace vilmep
