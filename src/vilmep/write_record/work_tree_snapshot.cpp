#include "vilmep/write_record/work_tree_snapshot.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"

#include "vilmep/env.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

logging::Logger& snapshot_log() {
  return logging::get_logger("vilmep.session");
}

// Files larger than this are known by size and modification time, not read.
constexpr std::size_t kLargestHashedFile = std::size_t{64} << 20;

bool in_own_folder(const std::string& path) {
  return path == VILMEP_DIR || (path.starts_with(VILMEP_DIR) && path.size() > VILMEP_DIR.size() &&
                                path[VILMEP_DIR.size()] == '/');
}

// The entry of one listed file; none when nothing readable is there.
std::optional<git::Entry> listed_entry(const fs::path& file, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) {
    std::error_code failed;
    const fs::path target = fs::read_symlink(file, failed);
    if (failed) return std::nullopt;
    return git::Entry{"120000", "link:" + target.string()};
  }
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  const std::string mode = (status.st_mode & S_IXUSR) ? "100755" : "100644";
  const std::optional<std::string> bytes = files::read_file_at_most(file, kLargestHashedFile);
  if (!bytes) {
    return git::Entry{mode, "stat:" + std::to_string(status.st_size) + ":" +
                                std::to_string(status.st_mtim.tv_sec) + "." +
                                std::to_string(status.st_mtim.tv_nsec)};
  }
  return git::Entry{mode, "sha256:" + crypto::sha256_hex(*bytes)};
}

}  // namespace

WorkTreeSnapshot WorkTreeSnapshot::take(const fs::path& root, const FileLister& list_files,
                                        const WorkTreeSnapshot* previous, std::stop_token stop) {
  WorkTreeSnapshot snapshot;
  snapshot.root_ = root;
  if (snapshot.take_through_git(std::move(stop))) return snapshot;
  snapshot.take_listed(list_files, previous);
  return snapshot;
}

bool WorkTreeSnapshot::take_through_git(std::stop_token stop) {
  try {
    const git::Repository repo = git::Repository::open(root_, stop);
    head_ = repo.head_commit(stop);
    branch_ = repo.active_branch(stop);
    if (head_) committed_ = repo.tree_entries(*head_, stop);
    git::Repository::WorkTreeFiles found = repo.work_tree_files({std::string(VILMEP_DIR)}, stop);
    files_ = std::move(found.files);
    nested_ = std::move(found.nested);
    staged_ = std::move(found.staged);
    std::erase_if(committed_, [](const auto& entry) { return in_own_folder(entry.first); });
    std::erase_if(staged_, [](const auto& entry) { return in_own_folder(entry.first); });
    through_git_ = true;
    return true;
  } catch (const git::NotARepositoryError&) {
  } catch (const git::ExecutableError&) {
  } catch (const git::StoppedError&) {
    throw;
  } catch (const std::exception& e) {
    snapshot_log().warning("Cannot read the work tree through git: {}", e.what());
  }
  files_.clear();
  nested_.clear();
  committed_.clear();
  staged_.clear();
  head_.reset();
  branch_.reset();
  return false;
}

void WorkTreeSnapshot::take_listed(const FileLister& list_files, const WorkTreeSnapshot* previous) {
  if (!list_files) return;
  const bool reuse = previous != nullptr && !previous->through_git_ && previous->root_ == root_;
  for (const std::string& listed : list_files()) {
    const std::string path = text::normpath(listed);
    if (in_own_folder(path)) continue;
    const fs::path file = root_ / path;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) continue;
    const Stat seen{
        static_cast<std::uintmax_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
    if (reuse) {
      const auto known = previous->stats_.find(path);
      if (known != previous->stats_.end() && known->second == seen) {
        files_.insert_or_assign(path, previous->files_.at(path));
        stats_.insert_or_assign(path, seen);
        continue;
      }
    }
    try {
      if (std::optional<git::Entry> entry = listed_entry(file, status)) {
        files_.insert_or_assign(path, std::move(*entry));
        stats_.insert_or_assign(path, seen);
      }
    } catch (const std::exception& e) {
      snapshot_log().warning("Cannot read {}: {}", path, e.what());
    }
  }
}

std::optional<std::string> WorkTreeSnapshot::nested_repository_of(const std::string& path) const {
  for (const std::string& repository : nested_) {
    if (path == repository || (path.starts_with(repository) && path[repository.size()] == '/'))
      return repository;
  }
  return std::nullopt;
}

bool WorkTreeSnapshot::is_uncommitted(const std::string& path) const {
  if (!through_git_) return false;
  const auto committed = committed_.find(path);
  const auto in_tree = files_.find(path);
  const auto staged = staged_.find(path);
  const auto same = [&](auto it, const git::Entries& map) {
    if (committed == committed_.end()) return it == map.end();
    return it != map.end() && it->second == committed->second;
  };
  return !same(in_tree, files_) || !same(staged, staged_);
}

std::optional<std::vector<WorkTreeChange>> WorkTreeSnapshot::changes_until(
    const WorkTreeSnapshot& later) const {
  if (through_git_ != later.through_git_ || root_ != later.root_) return std::nullopt;
  std::vector<WorkTreeChange> changes;
  auto before = files_.begin();
  auto after = later.files_.begin();
  while (before != files_.end() || after != later.files_.end()) {
    if (after == later.files_.end() || (before != files_.end() && before->first < after->first)) {
      changes.push_back({before->first, ChangeKind::kDeleted});
      ++before;
    } else if (before == files_.end() || after->first < before->first) {
      changes.push_back({after->first, ChangeKind::kAdded});
      ++after;
    } else {
      if (before->second != after->second) changes.push_back({after->first, ChangeKind::kModified});
      ++before;
      ++after;
    }
  }
  return changes;
}

std::optional<std::string> WorkTreeSnapshot::content_of(const std::string& path,
                                                        std::size_t max_bytes,
                                                        std::stop_token stop) const {
  if (!through_git_) return std::nullopt;
  const auto held = files_.find(path);
  if (held == files_.end() || held->second.mode == "160000" || held->second.mode == "120000") {
    return std::nullopt;
  }
  const git::Repository repo = git::Repository::open(root_, stop);
  try {
    return repo.blob_content(held->second.id, path, max_bytes, stop);
  } catch (const git::CommandError& e) {
    snapshot_log().warning("Cannot read the earlier content of {}: {}", path, e.what());
    return std::nullopt;
  }
}

}  // namespace vilmep
