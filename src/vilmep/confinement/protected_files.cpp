#include "vilmep/confinement/protected_files.hpp"

#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/git/config_redaction.hpp"
#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// git's own bound on nested includes.
constexpr int kDeepestInclude = 10;
// How many entries of a git folder's modules and worktrees are looked through.
constexpr std::size_t kMostNestedEntries = 100000;
// How many files of each of a git folder's own folders (hooks, info) are taken.
constexpr std::size_t kMostRepositoryFiles = 1000;

std::int64_t nanoseconds_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The value of the environment variable `name`; "" when it is not set.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Collects the files, each once, following what git's settings files name.
class Finder {
 public:
  explicit Finder(fs::path root) : root_(std::move(root)) {}

  // Adds `path` as a file of the kind; false when it was there already.
  bool add(const fs::path& path, ProtectedKind kind) {
    const fs::path normal = fs::absolute(path).lexically_normal();
    if (!seen_.insert(normal).second) return false;
    files_.push_back({normal, kind, std::nullopt});
    return true;
  }

  // Adds a file git reads settings from, with what it includes and the credential stores it
  // names.
  void add_settings(const fs::path& file, int depth = 0) {
    if (depth > kDeepestInclude || !add(file, ProtectedKind::kGitSettings)) return;
    std::string text;
    try {
      text = files::read_regular_file(file, kMaxSettingsFileBytes);
    } catch (const std::exception&) {
      return;  // not there (yet), or nothing git reads settings from
    }
    for (const std::string& include : git::config_include_paths(text)) {
      if (include.empty()) continue;
      const fs::path named(files::expand_user(include));
      add_settings(named.is_relative() ? file.parent_path() / named : named, depth + 1);
    }
    std::vector<std::string> stores = git::config_credential_stores(text);
    const std::vector<std::string> cookies = git::config_cookie_files(text);
    stores.insert(stores.end(), cookies.begin(), cookies.end());
    for (const std::string& store : stores) {
      if (store.empty()) continue;
      // git runs the helper where it works: the project's root, or a folder below it.
      const fs::path named(files::expand_user(store));
      add(named.is_relative() ? root_ / named : named, ProtectedKind::kCredentialStore);
    }
  }

  // The legacy remote files of the git folder `folder` (remotes/<name>, branches/<name>): git
  // reads a remote's address from them.
  void add_legacy_remotes(const fs::path& folder) {
    for (const char* legacy : {"remotes", "branches"})
      add_files_of(folder / legacy, ProtectedKind::kGitRemote);
  }

  // The settings of the repository whose git folder is `git_dir` and common folder `common`:
  // its own, and every submodule's (modules/<name>/config, nested ones too) and linked work
  // tree's (worktrees/<name>/config.worktree) that the common folder holds.
  void add_repository(const fs::path& git_dir, const fs::path& common) {
    add_settings(common / "config");
    add_settings(git_dir / "config.worktree");
    // What git runs or reads there besides: its hooks, its info, the files at the top (HEAD,
    // the index, packed-refs).
    for (const fs::path& folder : {git_dir, common, common / "hooks", common / "info"})
      add_files_of(folder, ProtectedKind::kRepositoryFile);
    add_legacy_remotes(common);
    std::error_code ec;
    std::size_t seen = 0;
    for (const char* folder : {"modules", "worktrees"}) {
      fs::recursive_directory_iterator it(common / folder, ec), end;
      for (; !ec && it != end && seen < kMostNestedEntries; it.increment(ec), ++seen) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // A repository's objects and refs hold no settings: never walked.
        if (it->is_directory(ec) && (name == "objects" || name == "refs" || name == "logs")) {
          it.disable_recursion_pending();
          continue;
        }
        if (name == "config" || name == "config.worktree") add_settings(path);
        // A submodule's git folder (it holds HEAD) has legacy remote files of its own.
        if (name == "HEAD" && it->is_regular_file(ec)) add_legacy_remotes(path.parent_path());
      }
    }
  }

  // The regular files of `folder` (not below it), up to a bound.
  void add_files_of(const fs::path& folder, ProtectedKind kind) {
    std::error_code ec;
    std::size_t taken = 0;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end && taken < kMostRepositoryFiles; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      ++taken;
      add(it->path(), kind);
    }
  }

  // The files found, each with its status where a regular file is.
  std::vector<ProtectedFile> take() && {
    for (ProtectedFile& file : files_) {
      struct stat st {};
      if (::stat(file.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      file.status = ProtectedStatus{.device = static_cast<std::uint64_t>(st.st_dev),
                                    .inode = static_cast<std::uint64_t>(st.st_ino),
                                    .links = static_cast<std::uint64_t>(st.st_nlink),
                                    .ctime_ns = nanoseconds_of(st.st_ctim)};
    }
    return std::move(files_);
  }

 private:
  fs::path root_;
  std::set<fs::path> seen_;
  std::vector<ProtectedFile> files_;
};

// The git folder and common folder of the repository git finds for the project at `root`, whose
// real path is `real_root`: the first ".git" from it up (the project's own named as the project
// is, where a confined command sees it).
std::optional<std::pair<fs::path, fs::path>> finds_repository(const fs::path& root,
                                                              const fs::path& real_root) {
  if (auto own = project_git_folders(root)) return own;
  for (fs::path up = real_root.parent_path(); !up.empty(); up = up.parent_path()) {
    if (auto found = project_git_folders(up)) return found;
    if (up == up.root_path()) break;
  }
  return std::nullopt;
}

// The folder GIT_DIR names, and the one it shares settings with (GIT_COMMON_DIR, else as its
// commondir file says).
std::optional<std::pair<fs::path, fs::path>> named_repository() {
  const std::string named = environment_value("GIT_DIR");
  if (named.empty()) return std::nullopt;
  const fs::path git_dir = fs::absolute(named).lexically_normal();
  if (const std::string common = environment_value("GIT_COMMON_DIR"); !common.empty())
    return std::make_pair(git_dir, fs::absolute(common).lexically_normal());
  try {
    const fs::path written(
        text::strip(files::read_regular_file(git_dir / "commondir", kMaxSettingsFileBytes)));
    return std::make_pair(git_dir,
                          (written.is_relative() ? git_dir / written : written).lexically_normal());
  } catch (const std::exception&) {
    return std::make_pair(git_dir, git_dir);
  }
}

}  // namespace

std::string_view protected_why(ProtectedKind kind) {
  switch (kind) {
    case ProtectedKind::kUserSettings:
      return "your settings file";
    case ProtectedKind::kProjectSettings:
      return "vilmep's settings file for the project";
    case ProtectedKind::kGitSettings:
      return "a file git reads its settings from";
    case ProtectedKind::kCredentialStore:
      return "a store of git credentials or cookies";
    case ProtectedKind::kGitRemote:
      return "a file git reads a remote's address from";
    case ProtectedKind::kRepositoryFile:
      return "a file of the repository's own folder (.git)";
  }
  return "";
}

std::optional<std::pair<fs::path, fs::path>> project_git_folders(const fs::path& root) {
  std::error_code ec;
  const fs::path dot_git = root / ".git";
  const fs::file_status status = fs::symlink_status(dot_git, ec);
  if (fs::is_directory(status)) return std::make_pair(dot_git, dot_git);
  if (!fs::is_regular_file(status)) return std::nullopt;
  try {
    const std::string text = files::read_regular_file(dot_git, kMaxSettingsFileBytes);
    if (!text.starts_with("gitdir:")) return std::nullopt;
    fs::path git_dir(text::strip(text.substr(7)));
    if (git_dir.is_relative()) git_dir = root / git_dir;
    git_dir = git_dir.lexically_normal();
    fs::path common = git_dir;
    if (fs::exists(git_dir / "commondir", ec)) {
      fs::path named(
          text::strip(files::read_regular_file(git_dir / "commondir", kMaxSettingsFileBytes)));
      common = (named.is_relative() ? git_dir / named : named).lexically_normal();
    }
    return std::make_pair(git_dir, common);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<ProtectedFile> protected_files(const fs::path& root) {
  Finder found(root);
  std::optional<fs::path> home;
  try {
    home = files::home_directory();
  } catch (const std::runtime_error&) {
    // No home folder: none of the user's files.
  }
  if (home) {
    found.add(*home / USER_SETTINGS_FILE, ProtectedKind::kUserSettings);
    found.add(*home / (std::string(USER_SETTINGS_FILE) + ".bak"), ProtectedKind::kUserSettings);
  }
  found.add(root / PROJECT_RC_FILE, ProtectedKind::kProjectSettings);
  // The system's settings: where Debian's git reads them, beside the git program's own prefix,
  // and where the environment moves them.
  found.add_settings("/etc/gitconfig");
  if (const std::optional<std::string> git = process::find_program("git"))
    found.add_settings(fs::path(*git).parent_path().parent_path() / "etc/gitconfig");
  if (const std::string system = environment_value("GIT_CONFIG_SYSTEM"); !system.empty())
    found.add_settings(system);
  // The user's.
  if (const std::string global = environment_value("GIT_CONFIG_GLOBAL"); !global.empty())
    found.add_settings(global);
  std::optional<fs::path> xdg;
  if (const std::string named = environment_value("XDG_CONFIG_HOME");
      fs::path(named).is_absolute()) {
    xdg = named;
  } else if (home) {
    xdg = *home / ".config";
  }
  if (home) found.add_settings(*home / ".gitconfig");
  if (xdg) found.add_settings(*xdg / "git/config");
  // The repository's.
  fs::path real_root = root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception&) {
  }
  for (const auto& repository : {finds_repository(root, real_root), named_repository()})
    if (repository) found.add_repository(repository->first, repository->second);
  // git-credential-store's own, whatever the settings say.
  if (home) found.add(*home / ".git-credentials", ProtectedKind::kCredentialStore);
  if (xdg) found.add(*xdg / "git/credentials", ProtectedKind::kCredentialStore);
  return std::move(found).take();
}

std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> refused_files(
    const std::vector<ProtectedFile>& files, const fs::path& root) {
  const fs::path project = fs::absolute(root).lexically_normal();
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> refused;
  for (const ProtectedFile& file : files) {
    if (!file.status) continue;
    const std::string shown =
        files::is_within(file.path, project) && file.path != project
            ? text::quote_unprintable_name(file.path.lexically_relative(project).string())
            : shown_path(file.path.string());
    refused.emplace(std::pair(file.status->device, file.status->inode),
                    fmt::format("the same file as {}, {}", shown, protected_why(file.kind)));
  }
  return refused;
}

}  // namespace vilmep
