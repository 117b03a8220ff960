#include "vilmep/confinement/confined_home.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/digest.hpp"
#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/session/own_files.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHomesFolder = "vilmep/homes";
constexpr std::size_t kMaxNameBytes = 32;
constexpr std::size_t kDigestDigits = 16;
constexpr std::size_t kMaxGitconfigBytes = 64 * 1024;

// The user's cache folder as configured (not resolved).
std::optional<fs::path> cache_folder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg).lexically_normal();
  try {
    return files::home_directory() / ".cache";
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The project's folder name, kept to letters, digits, "-", "_" and ".", then the digest of its
// path: readable in a listing, and one per project.
std::string home_name(const fs::path& real_root) {
  std::string name;
  for (const char c : real_root.filename().string()) {
    if (name.size() == kMaxNameBytes) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || (c == '.' && !name.empty());
    name += plain ? c : '_';
  }
  if (name.empty()) name = "root";
  return name + "-" + crypto::sha256_hex(real_root.native()).substr(0, kDigestDigits);
}

std::system_error failure(int error, const fs::path& path) {
  return std::system_error(error, std::generic_category(), path.string());
}

// The folder `name` of `dir` (whose path is `path`), made with mode 0700 when missing; it must be
// a real folder, the user's, not writable by others.
files::UniqueFd own_folder(int dir, const std::string& name, const fs::path& path) {
  if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) throw failure(errno, path);
  files::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && (errno == ELOOP || errno == ENOTDIR))
    throw OwnFileError(fmt::format("`{}` is a link or not a folder", path.string()));
  if (!fd) throw failure(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw failure(errno, path);
  if (st.st_uid != ::geteuid())
    throw OwnFileError(
        fmt::format("`{}` belongs to another user (uid {})", path.string(), st.st_uid));
  if ((st.st_mode & S_IWOTH) != 0)
    throw OwnFileError(fmt::format("`{}` can be written by every user (mode {:04o})", path.string(),
                                   st.st_mode & 07777));
  return fd;
}

// A value as git's configuration files quote it: inside double quotes, with `"` and `\` escaped;
// control characters (a line break would end the value) are left out.
std::string quoted_value(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string gitconfig_text(const git::Identity& identity) {
  if (identity.name.empty() && identity.email.empty()) return "";
  std::string text =
      "# The git identity of the commands vilmep runs confined, copied from yours.\n"
      "[user]\n";
  if (!identity.name.empty()) text += "\tname = " + quoted_value(identity.name) + "\n";
  if (!identity.email.empty()) text += "\temail = " + quoted_value(identity.email) + "\n";
  return text;
}

// Writes `text` as the home's .gitconfig unless it already holds exactly that; whatever stands at
// the name otherwise (a link, a folder) is replaced.
void write_gitconfig(int home, const fs::path& path, const std::string& text) {
  const std::string name = ".gitconfig";
  // Never waits on a named pipe left there.
  files::UniqueFd current(
      ::openat(home, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  const bool regular = current && ::fstat(current.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    const std::optional<std::string> held =
        files::read_file_at_most(current.get(), path / name, kMaxGitconfigBytes);
    if (held && *held == text) return;
  } else if (::fstatat(home, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    files::remove_tree_at(home, name);
  }
  if (text.empty()) {
    if (::unlinkat(home, name.c_str(), 0) != 0 && errno != ENOENT)
      throw failure(errno, path / name);
    return;
  }
  files::write_atomic_at(home, name, text, {.mode = 0600});
}

// The entry `name` of `dir` as a folder: made when missing, what else stands there removed.
files::UniqueFd fitting_folder(int dir, const std::string& name, const fs::path& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    files::UniqueFd fd(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno == ELOOP || errno == ENOTDIR) {
      files::remove_tree_at(dir, name);
    } else if (errno != ENOENT) {
      throw failure(errno, path);
    }
    if (::mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) throw failure(errno, path);
  }
  throw failure(ELOOP, path);
}

void fit_file(int dir, const std::string& name, const fs::path& path) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(st.st_mode)) return;
    files::remove_tree_at(dir, name);
  }
  files::UniqueFd made(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!made && errno != EEXIST) throw failure(errno, path);
}

void fit_link(int dir, const std::string& name, const std::string& target, const fs::path& path) {
  char held[4096];
  const ssize_t n = ::readlinkat(dir, name.c_str(), held, sizeof held);
  if (n >= 0 && std::string_view(held, static_cast<std::size_t>(n)) == target) return;
  files::remove_tree_at(dir, name);
  if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) throw failure(errno, path);
}

// The entries of the home that outlast a command: the toolchains' caches. Below each, what
// holds settings or programs that a later command would run goes too.
struct KeptCache {
  std::string_view name;
  std::vector<std::string_view> code;
};
const std::vector<KeptCache>& kept_caches() {
  static const std::vector<KeptCache> kept = {
      {".cache", {}},
      {".npm", {}},
      {".cargo", {"bin", "config", "config.toml", "credentials", "credentials.toml", "env"}},
      {"go", {"bin"}},
      {".m2", {"settings.xml", "settings-security.xml", "extensions.xml"}},
      {".gradle", {"gradle.properties", "init.d", "init.gradle", "init.gradle.kts"}},
      {".yarn", {}},
      {".pnpm-store", {}},
  };
  return kept;
}

// Whether the entry at `path` (relative to the home) outlasts a command: one of the caches, or
// below one, but for what of it goes as code (keep_only_caches). What does not is removed, or
// made again as a mount point, before every command: no change of it reaches a later one.
bool lasts_between_commands(std::string_view path) {
  const std::size_t slash = path.find('/');
  const std::string_view top = path.substr(0, slash);
  const auto kept = std::find_if(kept_caches().begin(), kept_caches().end(),
                                 [&](const KeptCache& c) { return c.name == top; });
  if (kept == kept_caches().end()) return false;
  if (slash == std::string_view::npos) return true;
  const std::string_view rest = path.substr(slash + 1);
  const std::string_view second = rest.substr(0, rest.find('/'));
  return std::find(kept->code.begin(), kept->code.end(), second) == kept->code.end();
}

// The names in the open folder `dir`.
std::vector<std::string> entry_names(int dir, const fs::path& path) {
  files::UniqueFd reading(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!reading) throw failure(errno, path);
  DIR* listing = ::fdopendir(reading.get());
  if (listing == nullptr) throw failure(errno, path);
  reading.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Removes from the home everything but the caches: a shell's rc files, git's and npm's
// settings, Python's user site-packages and its .pth files, programs in ~/.local/bin, which
// every later confined command (the project's tests, a read-only git status) would run.
void keep_only_caches(int home, const fs::path& path) {
  for (const std::string& name : entry_names(home, path)) {
    if (name == ".gitconfig") continue;  // written again just after
    const auto kept = std::find_if(kept_caches().begin(), kept_caches().end(),
                                   [&](const KeptCache& c) { return c.name == name; });
    if (kept == kept_caches().end()) {
      files::remove_tree_at(home, name);
      continue;
    }
    files::UniqueFd folder(
        ::openat(home, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      files::remove_tree_at(home, name);  // a link or a file where a cache folder goes
      continue;
    }
    for (const std::string_view code : kept->code) {
      struct stat st {};
      const std::string entry(code);
      if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        files::remove_tree_at(folder.get(), entry);
    }
  }
}

// Makes the folder `name` of `dir` and every folder below it writable by the user, so that what
// they hold can be removed (Go makes its modules' folders read-only). Links are not followed.
void make_tree_writable(int dir, const std::string& name) {
  files::UniqueFd folder(
      ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU);
  for (const std::string& entry : entry_names(folder.get(), name))
    make_tree_writable(folder.get(), entry);
}

// Removes `relative` below the open home with what it holds; false when nothing was there.
bool remove_below(int home, const std::string& relative) {
  const std::optional<EntryPlace> place = entry_place(home, relative);
  if (!place) return false;
  struct stat st {};
  if (::fstatat(place->folder, place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  make_tree_writable(place->folder, place->name);
  files::remove_tree_at(place->folder, place->name);
  return true;
}

bool same_entry(const EntryIdentity& a, const EntryIdentity& b) {
  return a.mode == b.mode && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

bool read_only_folder(const EntryIdentity& entry) {
  return S_ISDIR(entry.mode) && (entry.mode & S_IWUSR) == 0;
}

// The topmost of `path` and the folders holding it that was a read-only folder before; `path`
// itself when none was.
std::string removal_of(const ProjectStats& before, const std::string& path) {
  std::string target = path;
  for (std::string_view at = path; !at.empty(); at = parent_folder(at)) {
    const std::optional<EntryIdentity> entry = before.at(at);
    if (entry && read_only_folder(*entry)) target = std::string(at);
  }
  return target;
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace

KeptCaches KeptCaches::look(const fs::path& home, std::size_t max_entries) {
  KeptCaches look;
  look.home_ = home;
  look.max_entries_ = max_entries;
  const files::UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd)
    look.before_ = std::make_shared<const ProjectStats>(ProjectStats::take(fd.get(), max_entries));
  return look;
}

std::vector<std::string> KeptCaches::undo_changes() const {
  std::vector<std::string> removed;
  const files::UniqueFd home(
      ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!home) return removed;
  try {
    const ProjectStats now = ProjectStats::take(home.get(), max_entries_);
    if (!before_ || !before_->complete() || !now.complete()) {
      for (const KeptCache& cache : kept_caches()) {
        const std::string name(cache.name);
        if (remove_below(home.get(), name)) removed.push_back(name);
      }
      std::sort(removed.begin(), removed.end());
      return removed;
    }
    for (const auto& [path, was] : before_->entries()) {
      // A folder that could be written takes new entries (a download); in a read-only one, a
      // new entry is a change of what the cache held.
      if (!lasts_between_commands(path) || (S_ISDIR(was.mode) && !read_only_folder(was))) continue;
      const auto is = now.entries().find(path);
      if (is != now.entries().end() && same_entry(was, is->second)) continue;
      const std::string target = removal_of(*before_, path);
      if (!removed.empty() && within(target, removed.back())) continue;
      if (remove_below(home.get(), target)) removed.push_back(target);
    }
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.confinement")
        .warning("Cannot undo what a command changed in its home's caches: {}", e.what());
  }
  return removed;
}

std::optional<fs::path> confined_home_path(const fs::path& real_root) {
  const std::optional<fs::path> cache = cache_folder();
  if (!cache) return std::nullopt;
  return *cache / kHomesFolder / home_name(real_root);
}

fs::path prepare_confined_home(const fs::path& real_root, const git::Identity& identity) {
  const std::optional<fs::path> cache = cache_folder();
  if (!cache) throw failure(ENOENT, "~/.cache");
  std::error_code ec;
  fs::create_directories(*cache, ec);
  // The cache folder may be a link of the user's making; below it, nothing is followed.
  const fs::path real_cache = files::real_path(fs::absolute(*cache));
  files::UniqueFd dir(::open(real_cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw failure(errno, real_cache);
  fs::path path = real_cache;
  for (const std::string& name :
       {std::string("vilmep"), std::string("homes"), home_name(real_root)}) {
    path /= name;
    dir = own_folder(dir.get(), name, path);
  }
  keep_only_caches(dir.get(), path);
  write_gitconfig(dir.get(), path, gitconfig_text(identity));
  return path;
}

void make_mount_points(const fs::path& home, const std::vector<MountPoint>& points) {
  if (points.empty()) return;
  const files::UniqueFd root(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) throw failure(errno, home);
  for (const MountPoint& point : points) {
    std::vector<std::string> names;
    for (const fs::path& name : fs::path(point.relative)) {
      const std::string text = name.string();
      if (text.empty() || text == "." || text == "/") continue;
      if (text == "..") throw failure(EXDEV, home / point.relative);
      names.push_back(text);
    }
    if (names.empty()) continue;
    files::UniqueFd dir(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    fs::path path = home;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      path /= names[i];
      dir = fitting_folder(dir.get(), names[i], path);
    }
    path /= names.back();
    switch (point.kind) {
      case MountPointKind::kFolder:
        fitting_folder(dir.get(), names.back(), path);
        break;
      case MountPointKind::kFile:
        fit_file(dir.get(), names.back(), path);
        break;
      case MountPointKind::kLink:
        fit_link(dir.get(), names.back(), point.link_target, path);
        break;
    }
  }
}

}  // namespace vilmep
