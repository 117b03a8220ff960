// Folder summaries of the code-base index: one short, model-written summary per tracked folder
// of the project in the table `folder_summaries`, kept up to date incrementally.
//
//   std::vector<std::string> done = co_await folder_digest(new_files, deleted_files);
//
// A run handles the folders holding a new or deleted file (or every folder when no lists are
// given) children first: a folder with a stored summary is rewritten only when a model judges
// its changes significant. A final sweep gives a row to every tracked folder still without one,
// and the rows of folders that are no longer tracked are deleted. Stored rows are announced on
// the console ("Indexed: src/lib/").
//
// Failures: a folder whose summary attempts all fail keeps its old row (or none) and does not
// fail the run; any other failure is logged, the database is flushed and closed, and the failure
// passes on. Cancellation passes on at once (after the close). Loop thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"

#include "vilmep/env.hpp"

namespace vilmep {

class DB;

// A list of project-relative file paths, or none. None and an empty list mean different things.
using FileList = std::optional<std::vector<std::string>>;

// Module constants.
inline constexpr int MAX_SUMMARY_LENGTH = 250;
inline constexpr int INTERMEDIATE_SUMMARY_MAX_LENGTH = 250;
inline constexpr std::string_view TOKEN_MODEL = "gpt-4o-mini";
// The largest token sum of one chunk of a folder's context: 7000.
inline constexpr std::int64_t CONTEXT_TOKEN_LIMIT = std::max<std::int64_t>(
    1, static_cast<std::int64_t>(FILE_BATCH_TOKEN_LIMIT*(1 - HEADROOM_PERCENT)));
inline constexpr std::string_view DEFAULT_EMPTY_SUMMARY =
    "This folder currently has no tracked files or subfolders.";
inline constexpr std::string_view DEFAULT_FILE_CONTEXT_SUMMARY = "No short summary available.";
inline constexpr std::size_t SUBFOLDER_DB_BATCH = 50;
inline constexpr std::string_view EMPTY_FOLDER_SUMMARY = "Empty folder";

// The wait between summary attempts; tests put a recorder in place.
using BackoffSleep = std::function<aio::Awaitable<void>(std::chrono::seconds)>;

struct FolderDigestOptions {
  // Empty: the event loop's timer.
  BackoffSleep backoff_sleep;
};

// Brings `folder_summaries` up to date after a file-summary run that summarised `new_files` and
// deleted the rows of `deleted_files`. `db` (optional) is used instead of a new DB on the
// project's SUMMARIES_DB and is started and closed by the run like its own.
// Answers, sorted: the display paths ("./" for the root) of every tracked folder when
// `new_files` is none, else of the handled target folders whose summary was confirmed or
// rewritten.
aio::Awaitable<std::vector<std::string>> folder_digest(FileList new_files = std::nullopt,
                                                       FileList deleted_files = std::nullopt,
                                                       DB* db = nullptr,
                                                       FolderDigestOptions options = {});

}  // namespace vilmep
