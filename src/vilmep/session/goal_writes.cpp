#include "vilmep/session/goal_writes.hpp"

#include <exception>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

// Files larger than this are not read to compare them.
constexpr std::size_t kLargestDigestedFile = std::size_t{64} << 20;

using Digests = std::map<std::string, std::optional<std::string>>;

}  // namespace

std::optional<std::string> project_file_digest(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos)
    throw std::invalid_argument("embedded null byte");
  const fs::path real_root = files::real_path(fs::absolute(root));
  const fs::path resolved = files::real_path(real_root / relative);
  if (!files::is_within(resolved, real_root) || resolved == real_root) {
    throw std::runtime_error("'" + resolved.string() + "' is not in the subpath of '" +
                             real_root.string() + "'");
  }
  if (!files::is_regular_file(resolved)) return std::nullopt;
  const std::optional<std::string> bytes = files::read_file_at_most(resolved, kLargestDigestedFile);
  if (!bytes)
    throw std::runtime_error("larger than " + std::to_string(kLargestDigestedFile) + " bytes");
  return crypto::sha256(*bytes);
}

void note_goal_write(Issue& issue, std::string_view path,
                     std::optional<std::string_view> contents) {
  std::optional<std::string> digest;
  if (contents) digest = crypto::sha256(*contents);
  issue.written_files.update(
      [&](Digests& files) { files.insert_or_assign(text::normpath(path), std::move(digest)); });
}

void refresh_goal_writes(Issue& issue, const fs::path& root) {
  for (const auto& [path, noted] : issue.written_files.get()) {
    try {
      std::optional<std::string> now = project_file_digest(root, path);
      if (now == noted) continue;
      issue.written_files.update([&](Digests& files) { files[path] = std::move(now); });
    } catch (const std::exception& e) {
      logging::get_logger("vilmep.session")
          .info("Cannot read {} after the command: {}", path, e.what());
    }
  }
}

std::vector<std::string> files_rewritten_since_goal(const Issue& issue, const fs::path& root) {
  std::vector<std::string> rewritten;
  for (const auto& [path, noted] : issue.written_files.get()) {
    bool same = false;
    try {
      same = project_file_digest(root, path) == noted;
    } catch (const std::exception&) {
      same = false;
    }
    if (!same) rewritten.push_back(path);
  }
  return rewritten;
}

}  // namespace vilmep
