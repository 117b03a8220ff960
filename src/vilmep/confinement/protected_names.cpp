#include "vilmep/confinement/protected_names.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/env.hpp"
#include "vilmep/write_record/linked_names.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// What a walk found: each name of one of the files, with the file's key, and why it stopped early.
struct Walked {
  std::vector<std::pair<std::string, FileKey>> names;
  std::string cut;
  // Cut for want of time alone: not to be kept, as the next walk may finish.
  bool out_of_time = false;
};

Walked walk(int root_fd, const std::set<FileKey>& keys, const std::set<std::uint64_t>& devices,
            const NameSearchBounds& bounds) {
  const LinkedNames found = LinkedNames::find(root_fd, {.devices = devices,
                                                        .only = keys,
                                                        .max_entries = bounds.max_entries,
                                                        .max_time = bounds.max_time,
                                                        .max_names = bounds.max_names});
  return {found.all(), found.cut(), found.out_of_time()};
}

// What a walk of a project found, and what it was made for.
struct Remembered {
  std::vector<ProtectedStatus> linked;
  NameSearchBounds bounds;
  Walked walked;
};

struct Memory {
  std::mutex mutex;
  std::map<std::string, Remembered> by_project;  // by the project's real path
  std::atomic<std::size_t> walks{0};
};

Memory& memory() {
  static Memory remembered;
  return remembered;
}

// Whether each name found is still the file it was.
bool names_hold(int root_fd, const Walked& walked) {
  return std::all_of(walked.names.begin(), walked.names.end(), [&](const auto& found) {
    const std::optional<EntryIdentity> now = entry_identity(root_fd, found.first);
    return now && FileKey(now->device, now->inode) == found.second;
  });
}

// The problem's text: which files may have names not found, and where the walk stopped.
std::string problem_of(const std::vector<ProtectedFile>& files, const Walked& walked) {
  std::vector<std::string> shown;
  for (const ProtectedFile& file : files) {
    if (file.status && file.status->links > 1) shown.push_back(shown_path(file.path.string()));
  }
  std::string named;
  for (std::size_t i = 0; i < shown.size(); ++i)
    named += (i == 0 ? "" : i + 1 == shown.size() ? " and " : ", ") + shown[i];
  const bool one = shown.size() == 1;
  return fmt::format(
      "{} {} more than one name, and vilmep stopped looking for {} others in this project {}: a "
      "confined command could read {} under a name not found (give {} one name)",
      named, one ? "has" : "have", one ? "its" : "their", walked.cut, one ? "it" : "them",
      one ? "it" : "each");
}

}  // namespace

ProtectedNames protected_names(const fs::path& root, const std::vector<ProtectedFile>& files,
                               const NameSearchBounds& bounds) {
  std::vector<ProtectedStatus> linked;
  std::set<FileKey> keys;
  std::set<std::uint64_t> devices;
  for (const ProtectedFile& file : files) {
    if (!file.status || file.status->links < 2) continue;
    if (keys.emplace(file.status->device, file.status->inode).second) {
      linked.push_back(*file.status);
      devices.insert(file.status->device);
    }
  }
  if (linked.empty()) return {};
  std::sort(linked.begin(), linked.end(), [](const ProtectedStatus& a, const ProtectedStatus& b) {
    return std::pair(a.device, a.inode) < std::pair(b.device, b.inode);
  });
  fs::path real_root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception& e) {
    return {.problem = fmt::format("the project's folder cannot be looked through: {}", e.what())};
  }
  const files::UniqueFd root_fd(::open(real_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd)
    return {.problem = fmt::format("the project's folder cannot be opened: {}",
                                   std::generic_category().message(errno))};
  Memory& known = memory();
  const std::lock_guard lock(known.mutex);
  Remembered& remembered = known.by_project[real_root.string()];
  if (remembered.linked != linked || !(remembered.bounds == bounds) ||
      remembered.walked.out_of_time || !names_hold(root_fd.get(), remembered.walked)) {
    ++known.walks;
    remembered = {linked, bounds, walk(root_fd.get(), keys, devices, bounds)};
  }
  // The files' own paths in the project are theirs, not other names.
  std::set<std::string> own;
  for (const ProtectedFile& file : files) {
    if (!file.status || file.status->links < 2) continue;
    try {
      const fs::path real = files::real_path(file.path);
      if (real != real_root && files::is_within(real, real_root))
        own.insert(real.lexically_relative(real_root).generic_string());
    } catch (const std::exception&) {
      // Not reachable: no path of the project.
    }
  }
  ProtectedNames found;
  for (const auto& [name, key] : remembered.walked.names)
    if (!own.contains(name)) found.names.push_back(name);
  std::sort(found.names.begin(), found.names.end());
  if (!remembered.walked.cut.empty()) found.problem = problem_of(files, remembered.walked);
  return found;
}

std::size_t protected_name_searches() {
  return memory().walks.load();
}

}  // namespace vilmep
