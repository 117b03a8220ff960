// The file-type review of first-time preparation.
#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/config/ignore_seed.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/file_digest.hpp"
#include "vilmep/index/index_bootstrap.hpp"
#include "vilmep/index/skipped_source_folders.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kHelpText =
    "Enter ignore patterns, separated by commas, e.g. '*.md, *.json' (Ctrl+S/Ctrl+Enter to "
    "submit)";

logging::Logger& index_file_review_log() {
  return logging::get_logger();
}

std::string pad_right(const std::string& s, std::size_t width) {
  const std::size_t len = text::cp_length(s);
  return len >= width ? s : s + std::string(width - len, ' ');
}

std::string pad_left(const std::string& s, std::size_t width) {
  const std::size_t len = text::cp_length(s);
  return len >= width ? s : std::string(width - len, ' ') + s;
}

std::vector<std::string> ignore_file_names(const json::Json& config) {
  std::vector<std::string> names;
  if (!config.is_object() || !config.contains("ignore_files")) return names;
  for (const auto& name : config["ignore_files"]) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names;
}

// The entered patterns: commas and line breaks separate them; blanks are dropped.
std::vector<std::string> entered_patterns(const std::string& entry) {
  std::vector<std::string> patterns;
  for (const auto& line : text::splitlines(text::replace(entry, ",", "\n"))) {
    std::string pattern = text::strip(line);
    if (!pattern.empty()) patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// The patterns go at the end of the project's ignore file, which is replaced by a new file renamed
// over it through the root's descriptor (never written through a link or a second hard link).
void append_patterns(const std::vector<std::string>& patterns) {
  const std::filesystem::path path = get_project_state().project_root / PROJECT_IGNORE_FILE;
  try {
    rewrite_own_root_file(
        get_project_state().project_root, std::string(PROJECT_IGNORE_FILE),
        [&patterns](std::optional<std::string> existing) -> std::optional<std::string> {
          std::string text = existing.value_or("");
          if (!text.empty() && text.back() != '\n') text += '\n';
          for (const auto& pattern : patterns)
            text += pattern + "\n";
          return text;
        },
        {.max_bytes = kMaxSettingsFileBytes});
    std::string joined;
    for (std::size_t i = 0; i < patterns.size(); ++i)
      joined += (i ? ", " : "") + patterns[i];
    cout("\nAdded ignore patterns to " + std::string(PROJECT_IGNORE_FILE) + ": " + joined, "green");
  } catch (const std::exception& e) {
    index_file_review_log().exception("Failed to append ignore patterns to {}: {}", path.string(),
                                      e.what());
    cout("\nFailed to add ignore patterns to " + std::string(PROJECT_IGNORE_FILE) + ".", "yellow");
  }
}

// Adds the project ignore file to the configuration's ignore files when it is missing.
void ensure_ignore_file_configured() {
  json::Json config = get_project_state().project_config.value_or(json::Json::object());
  if (!config.is_object()) config = json::Json::object();
  json::Json listed = config.value("ignore_files", json::Json::array());
  if (!listed.is_array()) listed = json::Json::array();
  for (const auto& name : listed) {
    if (name.is_string() && name.get_ref<const std::string&>() == PROJECT_IGNORE_FILE) return;
  }
  listed.push_back(std::string(PROJECT_IGNORE_FILE));
  config["ignore_files"] = listed;
  get_project_state().project_config = config;
  if (config::save_project_config(config, {{"ignore_files"}})) {
    cout("\nAdded " + std::string(PROJECT_IGNORE_FILE) + " to ignore_files in config.", "green");
  } else {
    cout("\nFailed to save project configuration.", "red");
  }
}

// Steps after the entry: the patterns appended, the configuration completed.
void apply_entry(const std::string& entry) {
  std::vector<std::string> patterns = entered_patterns(entry);
  if (patterns.empty()) {
    cout("\nNo patterns entered. No changes made.", "yellow");
  } else {
    const std::filesystem::path root = get_project_state().project_root;
    if (!std::filesystem::exists(root / PROJECT_IGNORE_FILE)) config::ignore_seed();
    std::set<std::string> existing;
    try {
      for (auto& p :
           config::load_ignore_files(json::Json::array({std::string(PROJECT_IGNORE_FILE)}), root))
        existing.insert(std::move(p));
    } catch (const std::exception& e) {
      index_file_review_log().warning("Could not load existing ignore patterns: {}", e.what());
    }
    std::vector<std::string> fresh;
    for (const auto& p : patterns) {
      if (!existing.count(p)) fresh.push_back(p);
    }
    if (fresh.empty()) {
      cout("\nNo new ignore patterns were added to " + std::string(PROJECT_IGNORE_FILE) + ".",
           "yellow");
    } else {
      append_patterns(fresh);
    }
  }
  ensure_ignore_file_configured();
}

// The ignore-list update; false when the user cancelled the entry.
aio::Awaitable<bool> update_ignore_list() {
  TerminalAppInterface& app = *get_state().tui;
  std::exception_ptr failure;
  try {
    cout("\n" + std::string(kHelpText));
    get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
    app.enable_input(kHelpText);
    std::string entry;
    try {
      entry = co_await app.wait_for_input();
    } catch (const aio::Cancelled&) {
      co_return false;
    }
    apply_entry(entry);
    app.disable_input("Recounting");
    co_return true;
  } catch (const std::exception& e) {
    index_file_review_log().exception("Error updating ignore list: {}", e.what());
  }
  cout("\nFailed to update ignore patterns. Please try again.", "red");
  app.disable_input("Recounting");
  co_return true;
}

// The project files, how many of them the summaries leave out for their size, and the folders
// the ignore rules leave out.
struct CountedFiles {
  std::vector<std::string> files;
  std::size_t oversized = 0;
  std::vector<std::string> left_out_folders;
};

aio::Awaitable<CountedFiles> count_files() {
  const json::Json config = config::load_project_config();
  std::vector<std::string> names = ignore_file_names(config);
  const std::filesystem::path root = get_project_state().project_root;
  auto scan = [root, names] {
    ProjectFiles walked = gen_project_files(root, names, {.note_left_out_folders = true});
    for (const std::string& note : walked.notes)
      index_file_review_log().warning("{}", note);
    CountedFiles counted{std::move(walked.files), 0, std::move(walked.left_out_folders)};
    for (const std::string& file : counted.files) {
      struct stat st {};
      if (::stat((root / file).c_str(), &st) == 0 && st.st_size > kMaxSummarisedFileBytes)
        ++counted.oversized;
    }
    return counted;
  };
  co_return co_await aio::to_thread(scan);
}

// Names the folders among `left_out` (those the ignore rules leave out, at any depth) that hold
// source files, with how to take one in. A count that fails is logged and names nothing.
aio::Awaitable<void> name_skipped_source_folders(std::vector<std::string> left_out) {
  if (left_out.empty()) co_return;
  const std::filesystem::path root = get_project_state().project_root;
  SkippedSourceFolders found;
  try {
    auto scan = [root, left_out = std::move(left_out)] {
      return skipped_source_folders(root, left_out);
    };
    found = co_await aio::to_thread(scan);
  } catch (...) {
    aio::rethrow_if_cancelled();
    index_file_review_log().warning("Could not look for left-out source folders: {}",
                                    aio::error_message(std::current_exception()));
  }
  if (found.folders.empty()) co_return;
  std::string lines = "\nThese folders hold source files but the ignore rules leave them out:";
  for (const SkippedSourceFolder& folder : found.folders) {
    lines += "\n  " + text::quote_unprintable_name(folder.path) + " (" +
             std::to_string(folder.source_files) + (folder.more_files ? "+" : "") +
             " source files)";
  }
  if (found.more) lines += "\n  and more folders, not counted";
  cout(lines, "yellow");
  cout("To analyse one, press 'N' and enter it with a leading '!' (for example !" +
           text::quote_unprintable_name(found.folders.front().path) + ").",
       "yellow");
}

// Says how many files the summaries leave out for their size; nothing when none.
void print_oversized_count(std::size_t oversized) {
  if (oversized == 0) return;
  cout(fmt::format("\n{} {} larger than {} MiB will be left out of the analysis.", oversized,
                   oversized == 1 ? "file" : "files", kMaxSummarisedFileBytes >> 20),
       "yellow");
}

}  // namespace

std::string extension_label(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (name.empty() || name.back() == '.') return "(no ext.)";
  const std::size_t start = name.find_first_not_of('.');
  const std::size_t dot = start == std::string::npos ? std::string::npos : name.find('.', start);
  if (dot == std::string::npos) return "(no ext.)";
  return "*" + name.substr(dot);
}

void print_file_counts(const std::vector<std::string>& all_files) {
  if (all_files.empty()) return;
  std::vector<std::pair<std::string, std::size_t>> counts;
  for (const auto& path : all_files) {
    // Quoted when it holds what the terminal would not show as it is: the table counts widths.
    std::string label = text::quote_unprintable_name(extension_label(path));
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&label](const auto& entry) { return entry.first == label; });
    if (it == counts.end()) {
      counts.emplace_back(std::move(label), 1);
    } else {
      ++it->second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  cout("\n" + std::to_string(all_files.size()) + " files found in `" +
           get_project_state().project_root.string() + "`",
       "green");
  cout("\nFile counts by extension:\n", "bold");
  std::size_t width = 0;
  for (const auto& [label, count] : counts)
    width = std::max(width, text::cp_length(label));
  auto cell = [width](const std::string& label, const std::string& count) {
    return pad_right(label, width) + " " + pad_left(count, 5);
  };
  std::vector<std::string> cells;
  for (const auto& [label, count] : counts)
    cells.push_back(cell(label, std::to_string(count)));
  if (cells.size() % 2 == 1) cells.push_back(cell("", ""));
  std::string rows;
  for (std::size_t i = 0; i < cells.size(); i += 2) {
    if (i > 0) rows += "\n";
    rows += "  " + cells[i] + std::string(8, ' ') + cells[i + 1];
  }
  cout(rows, "default");
  cout(
      "\nIf there are file extensions listed above that can be safely ignored, press 'N' to "
      "specify them, otherwise hit 'Y' to proceed.",
      "yellow");
}

aio::Awaitable<std::optional<std::vector<std::string>>> prompt_file_analysis() {
  cout(
      "\nVilmep will now analyse your codebase, this one-off process will boost speed and "
      "reduce costs going forwards.",
      "blue");
  while (true) {
    CountedFiles counted = co_await count_files();
    std::vector<std::string> files = std::move(counted.files);
    TerminalAppInterface& app = *get_state().tui;
    if (get_workflow_state().issue->full_auto) {
      index_file_review_log().info("full-auto mode detected; initialising without user input.");
      print_oversized_count(counted.oversized);
      cout("\nProceeding with initialisation", "green");
      app.disable_input("Analysing codebase");
      co_return files;
    }
    if (files.empty()) {
      cout("\nNo files found in the project (empty or all files ignored).", "yellow");
      co_return files;
    }
    print_file_counts(files);
    print_oversized_count(counted.oversized);
    co_await name_skipped_source_folders(std::move(counted.left_out_folders));
    cout("\nDo you want to proceed?", "bold");
    cout("  (Y) Proceed", "green");
    cout("  (N) Update ignore list", "red");
    cout("\nCtrl+R to reset (stop initialisation)");
    std::vector<std::string> keys{"y", "n"};
    const std::string answer = co_await app.get_choice(keys);
    if (answer == "y") {
      app.disable_input("Analysing codebase");
      co_return files;
    }
    if (answer == "n") {
      const bool entered = co_await update_ignore_list();
      if (!entered) co_return std::nullopt;
      continue;
    }
    cout("\nInvalid input. Please enter 'Y' or 'N'.", "red");
  }
}

}  // namespace vilmep
