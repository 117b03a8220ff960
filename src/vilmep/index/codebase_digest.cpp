#include "vilmep/index/codebase_digest.hpp"

#include <stdexcept>

#include "base/log/logging.hpp"

#include "vilmep/index/file_digest.hpp"
#include "vilmep/index/folder_digest.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {
namespace {

logging::Logger& progress_logger() {
  try {
    TerminalAppInterface* app = get_state().tui;
    if (app != nullptr && app->logger() != nullptr) return *app->logger();
  } catch (const std::runtime_error&) {
    // No session yet: the module logger serves.
  }
  return logging::get_logger("vilmep.codebase_digest");
}

}  // namespace

aio::Awaitable<void> codebase_digest(DB* db) {
  logging::Logger& log = progress_logger();
  log.info("Starting file-level summaries.");
  FileDigestResult files = co_await file_digest(db);
  log.info("Completed file-level summaries: {} files processed, {} files deleted.",
           files.new_summary_files.size(), files.keys_to_delete_from_db.size());
  co_await folder_digest(std::move(files.new_summary_files),
                         std::move(files.keys_to_delete_from_db), db);
  log.info("Completed folder-level summaries.");
}

}  // namespace vilmep
