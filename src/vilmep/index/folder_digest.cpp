// The folder-summary run: opens the index database, builds the folder model, brings the touched
// folders up to date children first, sweeps the folders still without a row, deletes the rows of
// folders that are gone, and closes the database whatever happened.
#include "vilmep/index/folder_digest.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/folder_digest_internal.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;
using namespace folder_digest_internal;

// The stage-1 handler of one folder: keeps a symbolic-link folder out of both stages, otherwise
// brings the folder's summary up to date; targets log their start and outcome.
aio::Awaitable<bool> handle_stage1_folder(RunPtr run, std::shared_ptr<const FolderSet> targets,
                                          FolderPath folder, FolderOutcomes child_results) {
  logging::Logger& log = logging::get_logger();
  // The result list is filtered by the same test later on, since the handler's folders need not
  // all be targets.
  const bool is_target = targets->contains(folder);
  const std::string folder_rel = format_folder_path(folder);
  const auto start_time = std::chrono::steady_clock::now();
  if (is_target) log.info("Stage 1 start for {}", folder_rel);
  bool outcome = false;
  if (is_symlink_folder(run->project_root, folder)) {
    log.info("Stage 1 ignoring symlink target {}", folder_rel);
    // No row is written for the link, but listing it as known makes it look as if it had one,
    // which keeps the later sweep from handling it. The outcome stays false, so a target that is a
    // link is logged as skipped and left out of the stage 1 results.
    run->known_summaries.insert(folder_rel);
  } else {
    outcome = co_await ensure_folder_summary(run, folder, std::move(child_results), is_target);
  }
  if (is_target) {
    const std::chrono::duration<double> duration = std::chrono::steady_clock::now() - start_time;
    log.info("Stage 1 {} for {} after {:.2f}s", outcome ? "completed" : "skipped", folder_rel,
             duration.count());
  }
  co_return outcome;
}

// Steps 6 to 15 of a run: everything between opening and closing the database.
aio::Awaitable<std::vector<std::string>> run_stages(RunPtr run, std::optional<DB>* own_db) {
  logging::Logger& log = logging::get_logger();
  // The database is built inside the caller's optional, not in this frame, so folder_digest can
  // still close it after this coroutine has failed.
  if (run->db == nullptr) {
    own_db->emplace(index_database(run->project_root));
    run->db = &**own_db;
  }
  // run->db is set before this call, so a writer that fails to start still leads to the close in
  // folder_digest.
  co_await run->db->start_writer();
  run->heading_printed = false;

  const std::vector<std::string> project_files = get_project_state().project_files;
  auto [folder_paths, folder_to_files] = collect_folder_data(project_files);
  run->folder_to_files = std::move(folder_to_files);
  run->folder_children = build_folder_children(folder_paths);
  // Has to be loaded before stage 1: stage1_should_generate_summary treats a folder missing from
  // this set as one that needs a summary.
  run->known_summaries = co_await fetch_existing_folder_summaries(run->db);

  auto targets = std::make_shared<FolderSet>(
      affected_ancestor_folders(run->new_files, run->deleted_files, folder_paths));
  // The root is taken out here and again when the stage 2 list is built, so neither stage is given
  // it as a target.
  targets->erase(FolderPath());
  log.info("Stage 1 bottom-up summary run starting for {} folders.", targets->size());
  // A coroutine lambda reads its captures from the closure object, not from its own frame, so the
  // handler moved into run_dependency_tasks has to stay alive while any folder's call is running.
  FolderHandler stage1 = [run, targets](FolderPath folder,
                                        FolderOutcomes children) -> aio::Awaitable<bool> {
    const bool outcome =
        co_await handle_stage1_folder(run, targets, std::move(folder), std::move(children));
    co_return outcome;
  };
  // A copy, because the set itself is still needed by the handler and by the filter on the
  // results.
  std::vector<FolderPath> stage1_targets(targets->begin(), targets->end());
  const FolderOutcomes stage1_results = co_await run_dependency_tasks(
      std::move(stage1_targets), run->folder_children, std::move(stage1), run->project_root);
  std::vector<std::string> stage1_processed;
  for (const auto& [folder, outcome] : stage1_results) {
    // A true outcome alone is not enough: folders handled without being targets are left out of
    // the answer.
    if (outcome && targets->contains(folder))
      stage1_processed.push_back(format_folder_path(folder));
  }
  log.info("Stage 1 bottom-up summary run complete.");

  std::vector<FolderPath> stage2_targets;
  // Takes every tracked folder except the root, not just the targets, so folders untouched by this
  // run's changes are covered as well.
  for (const FolderPath& folder : folder_paths) {
    if (!folder.is_root()) stage2_targets.push_back(folder);
  }
  log.info("Stage 2 final sweep starting for {} folders.", stage2_targets.size());
  co_await run_stage2_final_sweep(run, std::move(stage2_targets));
  log.info("Stage 2 final sweep complete.");

  // An exception from either stage leaves before this point, in which case the rows of vanished
  // folders stay in place until a later run gets here.
  co_await delete_stale_folder_summaries(run, folder_paths);

  std::vector<std::string> answer;
  // Only an absent list selects every tracked folder, whether or not its summary changed. An empty
  // list takes the other branch and answers with the stage 1 results.
  if (!run->new_files) {
    for (const FolderPath& folder : folder_paths)
      answer.push_back(format_folder_path(folder));
  } else {
    answer = std::move(stage1_processed);
  }
  std::sort(answer.begin(), answer.end());
  co_return answer;
}

}  // namespace

aio::Awaitable<std::vector<std::string>> folder_digest(FileList new_files, FileList deleted_files,
                                                       DB* db, FolderDigestOptions options) {
  const fs::path project_root = get_project_state().project_root;
  auto run = std::make_shared<FolderRun>(max_ai_workers());
  run->db = db;
  run->project_root = project_root;
  run->new_files = std::move(new_files);
  run->deleted_files = std::move(deleted_files);
  run->backoff_sleep = std::move(options.backoff_sleep);

  // Declared outside the try block because run->db may point into it, and it must still exist when
  // the database is closed below.
  std::optional<DB> own_db;
  std::vector<std::string> answer;
  // co_await is not allowed inside a catch handler, so the failure is kept here, the close is
  // awaited, and only then is it thrown again.
  std::exception_ptr failure;
  try {
    answer = co_await run_stages(run, &own_db);
  } catch (const std::exception&) {
    logging::get_logger().exception("Problem generating folder summaries.");
    failure = std::current_exception();
  } catch (...) {
    // Anything not derived from std::exception is kept without an error entry in the log.
    failure = std::current_exception();
  }
  // Still null when the run's own database could not be constructed; there is nothing to close
  // then.
  if (run->db != nullptr) {
    try {
      (void)co_await run->db->flush_and_close();
    } catch (const std::exception& e) {
      // A standard exception from the close is only logged, so it neither hides the original
      // failure nor discards a finished answer.
      logging::get_logger().exception("Error closing summaries DB: {}", e.what());
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

}  // namespace vilmep
