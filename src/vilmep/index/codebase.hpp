// The codebase model: which files the project has, narrowing file selections by gitignore-style
// patterns, and drawing lists of project paths as a folder tree text for the model prompts,
// optionally with the stored summaries of the code-base index.
//
//   co_await set_project_files();                       // refreshes project_files
//   auto kept = filter_file_patterns(paths, Patterns{"src/"}, Patterns{"*.log"});
//   TreeOptions view{.folders_only = true, .include_summaries = true};  // not braced in co_await
//   std::vector<std::string> lines = co_await build_tree(get_project_state().project_files, view);
//
// Project paths are relative to the project root with "/" between names; a folder's path ends
// in "/" (src/app/). The module keeps no state between calls and logs nothing.
//
// Threads: gen_project_files_list blocks (it reads the file system on several threads) and
// touches no shared state; everything else runs on the loop thread. set_project_files builds
// the new list on a worker thread and publishes it on the loop thread in one assignment, so
// readers on the loop see the old or the new list, never a partial one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/gitignore/gitignore.hpp"
#include "base/sqlite/value.hpp"

namespace vilmep {

struct ProjectState;

using Patterns = std::vector<std::string>;

// ---- The project file list ----

// The project's ignore rules as the user means them. The configured ignore files other than
// ".gitignore" (by default the user's .vilmepignore, which starts as the built-in defaults) are
// the user's list: read relative to the root when not absolute, concatenated in order, a missing
// one skipped, it decides first, so that no .gitignore brings back what it leaves out. When the
// configuration names ".gitignore", git's rules follow as git reads them: the root's .gitignore
// (and, in a walk, each folder's own, counting from its folder and winning over those above),
// then the .gitignore files of the folders above the root in its work tree, the repository's
// info/exclude and core.excludesFile (git's default file when it is not set). Every ignore file
// loses a leading byte-order mark.
struct IgnoreRules {
  gitignore::Matcher user;
  bool follows_git = false;
  gitignore::Matcher root_file;                    // the root's .gitignore
  std::vector<gitignore::WalkRules::Outer> outer;  // git's rules above and beside the root
  std::vector<std::string> notes;                  // git files that could not be read
  // How git's files are read: their lines as git splits them, core.ignorecase.
  gitignore::Reading git_reading{.exact_lines = true};
};

// The rules of the project at `root`. Throws what read_ignore_lines throws (for the project's
// own ignore files); git's other files that cannot be read are named in `notes` instead.
[[nodiscard]] IgnoreRules read_ignore_rules(const std::filesystem::path& root,
                                            const std::vector<std::string>& ignore_files);

// Whether the rules leave out `path` (relative to the root; a folder's path ends in "/") judged
// on its own, outside a walk: the user's list, then the root's .gitignore, then git's outer
// files; a pattern that matches a folder also takes what lies below it. The .gitignore files of
// subfolders are not read.
[[nodiscard]] bool ignores(const IgnoreRules& rules, std::string_view path);

// Lists the files below `root_folder` (made absolute and normalised lexically) that the
// project's ignore rules (read_ignore_rules of `ignore_files`) do not exclude, each entry judged
// once as git judges it (gitignore::WalkRules); the names are matched as they are (a "" is a
// character of the name). A folder's .gitignore is read through the folder's open descriptor as
// the walk enters it (a link, or anything but a regular file, is not read: git does not follow a
// linked one either); one larger than 4 MiB is not read and its folder is left out, which the
// answer's notes say. Folders the rules exclude are never opened, nor is any folder named ".git"
// (whatever the patterns say).
// Symbolic links are followed while they stay inside the root; links leading outside it and
// broken links are left out, and each folder is read once (a link to a folder the walk reads by
// its own path adds nothing, so link cycles end). Each folder's entries are taken in byte order
// of their names, its files listed together, of its subfolders the last walked first.
// Lines that are no pattern ("!" alone, a lone trailing backslash) are skipped, as git does.
// Throws: std::system_error when an ignore file exists but cannot be read, std::runtime_error
// when one is not UTF-8 text, fswalk::WalkError when a folder cannot be listed (the whole call
// fails; no partial list).
struct ProjectFiles {
  std::vector<std::string> files;
  // What the user should hear: ignore files that were not read.
  std::vector<std::string> notes;
  // With ProjectWalk::note_left_out_folders: the folders the rules exclude, each the outermost
  // of its branch ("lib/", "packages/core/dist/"; what lies below is never opened), in byte
  // order; never a ".git" folder.
  std::vector<std::string> left_out_folders;
};
struct ProjectWalk {
  bool note_left_out_folders = false;
};
[[nodiscard]] ProjectFiles gen_project_files(const std::filesystem::path& root_folder,
                                             const std::vector<std::string>& ignore_files = {},
                                             const ProjectWalk& walk = {});

// The files of gen_project_files; its notes are logged as warnings.
[[nodiscard]] std::vector<std::string> gen_project_files_list(
    const std::filesystem::path& root_folder, const std::vector<std::string>& ignore_files = {});

// Rebuilds `project_files` of the session's project state from its `project_root` and the
// `ignore_files` of its `project_config` (absent, null or no configuration: no ignore files).
// The walk runs on a worker thread; the state is read and assigned on the loop thread. Throws
// what gen_project_files_list throws, std::invalid_argument when `ignore_files` is not a list of
// texts, and the state accessor's error before the session exists; `project_files` then keeps
// its previous value, as it does when the call is cancelled. The walk's notes are shown in
// yellow, each once per session.
aio::Awaitable<void> set_project_files();

// The `ignore_files` entry of the project's configuration: empty when there is no configuration
// or no such entry; throws std::invalid_argument when it is not a list of texts.
[[nodiscard]] std::vector<std::string> configured_ignore_files(const ProjectState& project);

// The pattern lines of the ignore files that exist, in order; names are taken under `root` unless
// absolute, empty names and missing files are skipped, a leading byte-order mark dropped. Throws
// std::system_error when a file exists but cannot be read, std::runtime_error when one is not UTF-8
// text.
[[nodiscard]] std::vector<std::string> read_ignore_lines(
    const std::filesystem::path& root, const std::vector<std::string>& ignore_files);

// ---- Path pattern filters ----

// A path as the matcher sees it: "\" becomes "/", then POSIX normalisation (repeated "/" and
// "." pieces go, ".." pieces and a leading "/" stay, "" becomes "."); a trailing separator of the
// input is kept as "/". "src\app\" gives "src/app/", "./src//main.py" "src/main.py".
[[nodiscard]] std::string normalize_pattern_path(std::string_view filepath);

// A matcher built from pattern lines (gitignore format; lines that are no pattern are skipped).
[[nodiscard]] gitignore::Matcher compile_file_patterns(const Patterns& patterns);

// Whether `spec` matches the normalised `filepath`.
[[nodiscard]] bool matches_compiled_pattern(std::string_view filepath,
                                            const gitignore::Matcher& spec);

// Whether `patterns` match the normalised `filepath` (a matcher is built on every call; callers
// testing many paths use compile_file_patterns and matches_compiled_pattern).
// should_include and should_ignore are the same test under the names their callers use.
[[nodiscard]] bool match_file_pattern(std::string_view filepath, const Patterns& patterns);
[[nodiscard]] bool should_include(std::string_view filepath, const Patterns& include_patterns);
[[nodiscard]] bool should_ignore(std::string_view filepath, const Patterns& ignore_patterns);

// The paths, in input order and duplicates kept, that the include patterns match (none: all)
// and the ignore patterns do not match (none: none). An empty include list keeps nothing.
[[nodiscard]] std::vector<std::string> filter_file_patterns(
    const std::vector<std::string>& paths, const std::optional<Patterns>& include_patterns = {},
    const std::optional<Patterns>& ignore_patterns = {});

// filter_file_patterns with `focus` (none: "**") as include and `ignore` (none: empty) as ignore
// patterns.
[[nodiscard]] std::vector<std::string> focus_selections(const std::vector<std::string>& selections,
                                                        const std::optional<Patterns>& focus = {},
                                                        const std::optional<Patterns>& ignore = {});

// The entries of `files` that equal an entry of `project_files`, in order, duplicates kept.
[[nodiscard]] std::vector<std::string> remove_invalid_files(
    const std::vector<std::string>& files, const std::vector<std::string>& project_files);

// The selections that are project files, each once in first-seen order, narrowed by the focus
// and ignore lists of the current goal. Throws the state accessor's error before the session
// exists.
[[nodiscard]] std::vector<std::string> filter_selections(
    const std::vector<std::string>& selections);

// The first occurrence of each path, in input order.
[[nodiscard]] std::vector<std::string> dedupe_preserve_order(const std::vector<std::string>& paths);

// ---- Stored summaries ----

// Project path -> stored summary text; a missing entry means no summary.
using SummaryMap = std::unordered_map<std::string, std::string>;

struct SummaryMaps {
  SummaryMap files;    // file path -> short summary
  SummaryMap folders;  // folder path ("src/app/") -> folder summary
};

// The largest number of paths bound into one statement.
inline constexpr std::size_t SUMMARY_BATCH_SIZE = 100;

// The stored summaries of the listed paths and of every folder that holds one of them (or is
// one of them: a folder path ends in "/"), read from the index database of the session's
// project root. Best effort: a missing index file (never created here), nothing to look up, or
// any failure of the database gives empty maps without a message. Passes on only the state
// accessor's error and cancellation.
aio::Awaitable<SummaryMaps> load_summary_maps(std::vector<std::string> paths);

// Pieces of the summary lookup, open to tests.
namespace codebase_internal {

// The folder prefixes of a path, shallowest first: "src/app/main.py" gives "src/", "src/app/";
// "src/app/" gives the same; pieces are not cleaned ("/a" gives "/").
[[nodiscard]] std::vector<std::string> directory_prefixes(std::string_view path);

struct SummaryTargets {
  std::vector<std::string> files;    // every path once, in first-seen order
  std::vector<std::string> folders;  // every folder prefix of those, once, in first-seen order
};
[[nodiscard]] SummaryTargets gather_summary_targets(const std::vector<std::string>& paths);

// Runs one statement with its parameters and answers its rows (DB::fetch_all in the lookup).
using FetchAll =
    std::function<aio::Awaitable<std::vector<sqlite::Row>>(std::string, sqlite::Params)>;

// The rows of `query_template` ("... IN ({})") for `values`, at most SUMMARY_BATCH_SIZE values
// per statement, batches one after another; the first row of each path, in the order of
// `values`. No statement for no values.
aio::Awaitable<std::vector<sqlite::Row>> fetch_rows(FetchAll fetch, std::string query_template,
                                                    std::vector<std::string> values);

}  // namespace codebase_internal

// ---- Folder tree text ----

struct TreeOptions {
  // Only folders, each with the number of files directly in it as its first child line.
  bool folders_only = false;
  // File summaries after ": " (full view), folder summaries in " (...)" (folders-only view).
  bool include_summaries = false;
};

// The lines of a folder tree of `paths` (duplicates drawn once): "./", then each entry with
// box-drawing connectors, folder names followed by "/", entries sorted by name (byte order).
// No line ends; an empty list for no paths. Suspends only to look up summaries.
// A name that holds a character that is not printable (a line break, a tab, an escape or
// format character) or bytes that are not UTF-8, or that starts with a quote, is shown in
// Python's repr() form: in quotes, with \n, \t, \r, \\, \xHH, \uHHHH escapes and \udcHH for
// each byte that is not UTF-8 ('a\nb' for a name holding a line break; one entry, one line).
// Other names are shown as they are.
// Entries are drawn down to kTreeDepthLimit levels below "./"; a folder at the deepest level
// that has entries of its own (or, in the folders-only view, any folder there) gets the one line
// "└── …" below it instead, and summaries are looked up only for what is drawn.
inline constexpr std::size_t kTreeDepthLimit = 32;
aio::Awaitable<std::vector<std::string>> build_tree(std::vector<std::string> paths,
                                                    TreeOptions options = {});

}  // namespace vilmep
