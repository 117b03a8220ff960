/*
 * Runs the file summary step, feeds what it changed into the folder step and returns the first
 * step's counts as a DigestReport. The new summaries and the deleted keys are moved from one step
 * to the next, so the order is fixed. The logger is picked once at the start and kept for the
 * whole run.
 */
#include "vilmep/index/codebase_digest.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/index/file_digest.hpp"
#include "vilmep/index/folder_digest.hpp"
#include "vilmep/session/console_output.hpp"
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

// One red line: how many files are left without a summary, and why.
void say_unsummarised(const DigestReport& report) {
  // The limit counts code points, so the cut cannot split a UTF-8 character: a cause of 301
  // becomes its first 300 plus "…".
  constexpr std::ptrdiff_t kCauseCodePoints = 300;
  std::string cause = text::strip_control_sequences(report.failure_cause);
  if (text::cp_length(cause) > kCauseCodePoints) cause = text::cp_slice(cause, 0, kCauseCodePoints) + "…";
  cout(fmt::format("\n{} of {} files could not be summarised ({}); they are tried again on the next "
                   "run.",
                   report.failed, report.failed + report.summarised, cause),
       "red");
}

}  // namespace

aio::Awaitable<DigestReport> codebase_digest(DB* db) {
  logging::Logger& log = progress_logger();
  log.info("Starting file-level summaries.");
  FileDigestResult files = co_await file_digest(db);
  log.info("Completed file-level summaries: {} files processed, {} files deleted.",
           files.new_summary_files.size(), files.keys_to_delete_from_db.size());
  DigestReport report;
  // Counted here because the folder step below takes new_summary_files by move.
  report.summarised = files.new_summary_files.size();
  report.failed = files.failed_files.size();
  report.failure_cause = std::move(files.failure_cause);
  // Said before the folder step, so the line appears even when that step throws.
  if (!report.complete()) say_unsummarised(report);
  co_await folder_digest(std::move(files.new_summary_files),
                         std::move(files.keys_to_delete_from_db), db);
  log.info("Completed folder-level summaries.");
  co_return report;
}

}  // namespace vilmep
