#include "vilmep/app/internal/mcp_project_digest.hpp"

#include <atomic>
#include <chrono>
#include <exception>

#include <fcntl.h>
#include <fmt/format.h>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"

#include "vilmep/env.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Where the record of the covered files is kept, below the project root.
constexpr std::string_view kKeptRecord = ".vilmep/mcp_unconfined_files";
// A record larger than this is not read back.
constexpr std::size_t kMaxRecordBytes = std::size_t{256} << 20;

bool has_name(std::string_view path, std::string_view name) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// A digest no later one equals: the yes it is kept with never holds.
std::string unrepeatable() {
  static std::atomic<unsigned> count{0};
  return fmt::format("incomplete-{}-{}",
                     std::chrono::system_clock::now().time_since_epoch().count(), ++count);
}

// The record as bytes: each path, a NUL, its status, a line break (a path holds no NUL, a status
// no line break).
std::string record_text(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [path, status] : files) {
    text += path;
    text += '\0';
    text += status;
    text += '\n';
  }
  return text;
}

std::string digest_of(std::string_view text) {
  return crypto::sha256_hex(text);
}

}  // namespace

bool covered_by_mcp_yes(std::string_view path) {
  if (path.empty() || path == "." || has_name(path, ".git") || path == PROJECT_RC_FILE)
    return false;
  return path != VILMEP_DIR && !path.starts_with(std::string(VILMEP_DIR) + "/");
}

McpProjectFiles mcp_project_files(const fs::path& root, std::size_t max_entries) {
  McpProjectFiles out;
  const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    out.unwatched = "the project's folder cannot be opened";
    out.digest = unrepeatable();
    return out;
  }
  const ProjectStats stats = ProjectStats::take(root_fd.get(), max_entries);
  if (!stats.complete()) {
    out.unwatched = fmt::format(
        "the project holds more than {} files and folders outside .git and .vilmep, or a folder "
        "vilmep cannot read",
        max_entries);
    out.digest = unrepeatable();
    return out;
  }
  for (const auto& [path, e] : stats.entries()) {
    if (S_ISDIR(e.mode) || !covered_by_mcp_yes(path)) continue;
    out.files.emplace(path, fmt::format("{:o} {} {} {} {} {}", e.mode, e.device, e.inode, e.size,
                                        e.mtime_ns, e.ctime_ns));
  }
  out.digest = digest_of(record_text(out.files));
  return out;
}

std::string mcp_project_digest(const fs::path& root) {
  return mcp_project_files(root).digest;
}

std::vector<std::string> changed_project_files(const McpProjectFiles& before,
                                               const McpProjectFiles& now) {
  std::vector<std::string> changed;
  auto a = before.files.begin();
  auto b = now.files.begin();
  while (a != before.files.end() || b != now.files.end()) {
    if (b == now.files.end() || (a != before.files.end() && a->first < b->first)) {
      changed.push_back((a++)->first);
    } else if (a == before.files.end() || b->first < a->first) {
      changed.push_back((b++)->first);
    } else {
      if (a->second != b->second) changed.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return changed;
}

void keep_mcp_project_files(const fs::path& root, const McpProjectFiles& files) {
  if (!files.unwatched.empty()) return;
  try {
    files::write_atomic(root / kKeptRecord, record_text(files.files), {.new_file_mode = 0600});
  } catch (const std::exception& e) {
    logging::get_logger("vilmep.mcp").warning("Cannot keep the files a yes covers: {}", e.what());
  }
}

std::optional<McpProjectFiles> kept_mcp_project_files(const fs::path& root,
                                                      const std::string& digest) {
  std::optional<std::string> text;
  try {
    text = files::read_file_at_most(root / kKeptRecord, kMaxRecordBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!text || digest_of(*text) != digest) return std::nullopt;
  McpProjectFiles kept{.digest = digest};
  std::size_t at = 0;
  while (at < text->size()) {
    const std::size_t nul = text->find('\0', at);
    const std::size_t end = nul == std::string::npos ? nul : text->find('\n', nul);
    if (end == std::string::npos) return std::nullopt;
    kept.files.emplace(text->substr(at, nul - at), text->substr(nul + 1, end - nul - 1));
    at = end + 1;
  }
  return kept;
}

}  // namespace vilmep
