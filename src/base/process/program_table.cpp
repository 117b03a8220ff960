#include "base/process/program_table.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "base/process/process.hpp"

namespace process {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;

// `path` made absolute by its real path as far as it exists, without a final separator.
fs::path real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = path.lexically_normal();
  if (!real.has_filename() && real != real.root_path()) real = real.parent_path();
  return real;
}

// Whether `path` is `folder` or lies below it (both real paths).
bool lies_in(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a final separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool owned_by_user_or_root(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Whether someone else than the owner (and root) may change what `st` holds: writable by others,
// or by a group that is neither root's nor the user's own. A folder with the sticky bit lets no
// one replace what another owns in it.
bool writable_by_others(const struct stat& st) {
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return false;
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && st.st_gid != 0 && st.st_gid != ::getegid();
}

// Why a program in the folder `folder` (a real path) cannot be trusted: it lies in a writable
// folder, or it or a folder above it that exists belongs to another user or may be written by
// others.
std::optional<std::string> folder_reason(const fs::path& folder,
                                         const std::vector<fs::path>& writable) {
  for (const fs::path& w : writable) {
    if (lies_in(folder, w)) return "lies in " + w.string() + ", which confined commands may write";
  }
  for (fs::path up = folder;; up = up.parent_path()) {
    struct stat st {};
    if (::lstat(up.c_str(), &st) == 0) {
      if (!owned_by_user_or_root(st)) return up.string() + " belongs to another user";
      if (writable_by_others(st)) return up.string() + " may be written by other users";
    }
    if (up == up.root_path() || !up.has_relative_path()) return std::nullopt;
  }
}

std::vector<fs::path> real_paths(const std::vector<std::string>& folders) {
  std::vector<fs::path> out;
  for (const std::string& folder : folders)
    out.push_back(real_path(folder));
  return out;
}

std::optional<std::string> program_reason(const fs::path& path,
                                          const std::vector<fs::path>& writable) {
  fs::path current = path.lexically_normal();
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::error_code ec;
    const fs::path folder = fs::canonical(current.parent_path(), ec);
    if (ec) return "does not exist";
    if (std::optional<std::string> reason = folder_reason(folder, writable)) return reason;
    const fs::path here = folder / current.filename();
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) return "does not exist";
    if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(here, ec);
      if (ec) return "does not exist";
      current = (target.is_absolute() ? target : folder / target).lexically_normal();
      continue;
    }
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (!owned_by_user_or_root(st)) return here.string() + " belongs to another user";
    if (writable_by_others(st)) return here.string() + " may be written by other users";
    if ((st.st_mode & 0111) == 0 || ::access(here.c_str(), X_OK) != 0) return "is not executable";
    return std::nullopt;
  }
  return "is reached through too many links";
}

}  // namespace

ProgramTable::ProgramTable(ProgramRules rules)
    : rules_(std::move(rules)), writable_(real_paths(rules_.writable_folders)) {
  std::set<std::string> seen;
  std::string_view rest = rules_.path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    if (seen.insert(entry).second) {
      std::optional<std::string> reason;
      if (entry.empty()) {
        reason = "is empty, which means the current folder";
      } else if (entry.front() != '/') {
        reason = "is not an absolute path";
      } else {
        reason = folder_reason(real_path(entry), writable_);
      }
      if (reason) {
        passed_over_.push_back({entry, std::move(*reason)});
      } else {
        trusted_.push_back(entry);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

std::string ProgramTable::trusted_path() const {
  std::string out;
  for (const std::string& entry : trusted_)
    out += (out.empty() ? "" : ":") + entry;
  return out;
}

std::optional<std::string> ProgramTable::find(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (word.find('/') != std::string_view::npos) {
    if (word.front() != '/' || untrusted_reason(fs::path(word))) return std::nullopt;
    return fs::path(word).lexically_normal().string();
  }
  if (const auto it = found_.find(word); it != found_.end()) return it->second;
  for (const std::string& entry : trusted_) {
    const fs::path candidate = (fs::path(entry) / word).lexically_normal();
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) continue;
    if (program_reason(candidate, writable_)) continue;
    return found_.emplace(std::string(word), candidate.string()).first->second;
  }
  return std::nullopt;
}

std::optional<std::string> ProgramTable::untrusted_reason(const fs::path& path) const {
  return program_reason(path, writable_);
}

namespace {

struct Programs {
  std::mutex mutex;
  std::optional<ProgramTable> table;
  bool set_up = false;
};

Programs& programs() {
  static Programs p;
  return p;
}

// The table to answer from, with its lock held.
ProgramTable& current_table(Programs& p) {
  if (!p.set_up) {
    const char* path = std::getenv("PATH");
    const std::string value(path != nullptr ? std::string_view(path) : kDefaultSearchPath);
    if (!p.table || p.table->rules().path != value) p.table.emplace(ProgramRules{value, {}});
  }
  return *p.table;
}

}  // namespace

void set_up_programs(const ProgramRules& rules) {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  p.table.emplace(rules);
  p.set_up = true;
}

std::vector<PassedOverEntry> passed_over_entries() {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  return current_table(p).passed_over();
}

std::string trusted_path() {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  return current_table(p).trusted_path();
}

std::optional<std::string> find_program(std::string_view word) {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  return current_table(p).find(word);
}

std::optional<std::string> untrusted_program_reason(const fs::path& path) {
  Programs& p = programs();
  std::lock_guard lock(p.mutex);
  return current_table(p).untrusted_reason(path);
}

std::string program_path(std::string_view word) {
  if (std::optional<std::string> path = find_program(word)) return *path;
  throw SpawnError(ENOENT, "No such file or directory: '" + std::string(word) + "'");
}

}  // namespace process
