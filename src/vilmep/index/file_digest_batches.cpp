// Batched file summaries: token-bounded groups of small files, each summarised in one request.
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace file_digest_internal;

bool is_missing(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

// The token count of one file, none when it is missing, now leads outside the project, or is no
// longer a regular file that may be summarised. Read from the root through no link. Blocking.
std::optional<std::int64_t> count_one(const std::string& rel_path, const fs::path& root) {
  try {
    const fs::path path = resolve_abs_path(rel_path, root);
    const files::UniqueFd fd = open_run_file(root, path);
    return ai::count_file_bytes_tokens(
        files::read_regular_file(fd.get(), path, kMaxSummarisedFileBytes));
  } catch (const OutsideProjectRootError&) {
    return std::nullopt;
  } catch (const files::NotRegularFileError&) {
    return std::nullopt;
  } catch (const files::FileTooLargeError&) {
    return std::nullopt;
  } catch (const std::system_error& e) {
    if (is_missing(e)) return std::nullopt;
    throw;
  }
}

struct Counting {
  std::vector<std::string> files;
  fs::path root;
  std::vector<std::optional<std::int64_t>> tokens;
};

aio::Awaitable<void> count_at(std::shared_ptr<Counting> counting, std::size_t i) {
  auto job = [counting, i] { return count_one(counting->files[i], counting->root); };
  std::optional<std::int64_t> tokens = co_await aio::to_thread(job);
  counting->tokens[i] = tokens;
}

}  // namespace

namespace file_digest_internal {

std::vector<std::vector<std::string>> group_counted_files(
    const std::vector<std::string>& files, const std::vector<std::optional<std::int64_t>>& tokens,
    std::int64_t token_limit) {
  auto& log = logging::get_logger();
  std::vector<std::vector<std::string>> groups;
  std::vector<std::string> current_group;
  std::int64_t current_tokens = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    if (!tokens[i]) {
      log.warning("File missing during grouping: {}", path);
      continue;
    }
    const std::int64_t file_tokens = *tokens[i];
    if (file_tokens == 0) {
      log.debug("Skipping 0-token file: {}", path);
      continue;
    }
    if (file_tokens > token_limit) {
      if (!current_group.empty()) {
        groups.push_back(std::move(current_group));
        current_group.clear();
        current_tokens = 0;
      }
      groups.push_back({path});
    } else if (current_tokens + file_tokens <= token_limit) {
      current_group.push_back(path);
      current_tokens += file_tokens;
    } else {
      groups.push_back(std::move(current_group));
      current_group = {path};
      current_tokens = file_tokens;
    }
  }
  if (!current_group.empty()) groups.push_back(std::move(current_group));
  return groups;
}

GroupContents get_file_group_contents(const std::vector<std::string>& file_group,
                                      const fs::path& project_root) {
  GroupContents out;
  for (const std::string& rel_path : file_group) {
    const fs::path abs_path = resolve_abs_path(rel_path, project_root);
    FileText file;
    try {
      file = read_file_text(project_root, abs_path);
    } catch (const ai::tools::ProtectedPathError& e) {
      logging::get_logger().info("Left out of the summaries: {}", e.what());
      continue;
    } catch (const std::exception& e) {
      logging::get_logger().error("Error reading file {} in get_file_group_contents: {}",
                                  abs_path.string(), e.what());
      continue;
    }
    out.text.append(rel_path);
    out.text.append("\n```\n");
    out.text.append(text::strip(file.text));
    out.text.append("\n```\n\n");
    out.snapshots.insert_or_assign(rel_path, file.snapshot);
  }
  return out;
}

}  // namespace file_digest_internal

aio::Awaitable<std::vector<std::vector<std::string>>> group_files(
    std::vector<std::string> files_to_summarise, std::int64_t token_limit) {
  auto counting = std::make_shared<Counting>();
  counting->root = get_project_state().project_root;
  counting->tokens.resize(files_to_summarise.size());
  counting->files = std::move(files_to_summarise);
  auto count = [counting](std::size_t i) { return count_at(counting, i); };
  co_await for_each_bounded(counting->files.size(), max_ai_workers(), count);
  co_return group_counted_files(counting->files, counting->tokens, token_limit);
}

aio::Awaitable<FileSummaries> summarise_group(std::vector<std::string> file_group,
                                              Permits semaphore) {
  if (file_group.empty()) co_return FileSummaries{};
  if (file_group.size() == 1) {
    co_return co_await summarise_file(file_group.front(), std::move(semaphore));
  }
  auto render = [file_group, root = get_project_state().project_root] {
    return get_file_group_contents(file_group, root);
  };
  GroupContents contents = co_await aio::to_thread(render);
  std::string prompt = batch_prompt(contents.text);
  json::Json answer = co_await call_summary_model(std::move(semaphore), std::move(prompt),
                                                  reply_schemas::Summaries());
  if (answer.empty()) throw std::runtime_error("the model gave no summaries for the group");
  const json::Json& summaries = answer.at(0).at("summaries");
  if (!summaries.is_array()) throw std::runtime_error("the summaries are not a list");
  FileSummaries out;
  out.records.assign(summaries.begin(), summaries.end());
  out.snapshots = std::move(contents.snapshots);
  co_return out;
}

}  // namespace vilmep
