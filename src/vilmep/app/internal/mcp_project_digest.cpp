#include "vilmep/app/internal/mcp_project_digest.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"
#include "base/files/unique_fd.hpp"
#include "base/git/git.hpp"

#include "vilmep/env.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Folders interpreters load packages from, often ignored by git.
constexpr std::array<std::string_view, 3> kPackageFolders = {"node_modules", ".venv", "venv"};

bool has_name(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

bool in_package_folder(std::string_view path) {
  for (std::string_view folder : kPackageFolders) {
    if (has_name(path, folder)) return true;
  }
  return false;
}

// A digest no later one equals: the yes it is kept with never holds.
std::string unrepeatable() {
  static std::atomic<unsigned> count{0};
  return fmt::format("incomplete-{}-{}",
                     std::chrono::system_clock::now().time_since_epoch().count(), ++count);
}

// Those of `paths` that the repository holding `root` ignores; none without one.
std::set<std::string> ignored(const fs::path& root, const std::vector<std::string>& paths) {
  try {
    return git::Repository::open(root).ignored_paths(paths);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string mcp_project_digest(const fs::path& root) {
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return unrepeatable();
  const ProjectStats stats = ProjectStats::take(root_fd.get());
  if (!stats.complete()) return unrepeatable();
  std::vector<std::string> paths;
  for (const auto& [path, identity] : stats.entries()) {
    if (S_ISDIR(identity.mode) || has_name(path, ".git") || path == PROJECT_RC_FILE) continue;
    paths.push_back(path);
  }
  std::vector<std::string> askable;
  for (const std::string& path : paths) {
    if (!in_package_folder(path)) askable.push_back(path);
  }
  const std::set<std::string> left_out = ignored(root, askable);
  crypto::Sha256 digest;
  for (const std::string& path : paths) {
    if (left_out.contains(path)) continue;
    const EntryIdentity& e = stats.entries().at(path);
    digest.update(fmt::format("{}\n{:o} {} {} {} {} {}\n", path, e.mode, e.device, e.inode,
                              e.size, e.mtime_ns, e.ctime_ns));
  }
  return crypto::hex_encode(digest.finish());
}

}  // namespace vilmep
