#include "vilmep/write_record/dead_runs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/process/overlay.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {
namespace {

constexpr const char* kJournalFile = "applied";
constexpr std::string_view kUnfinishedFolder = "unfinished";
// The most of a journal that is read.
constexpr std::size_t kJournalBound = std::size_t{64} << 20;
// A run folder younger than this may be one another vilmep is making: left for the next start.
constexpr std::chrono::seconds kYoungRun{10};
constexpr std::size_t kNamesShown = 50;

logging::Logger& runs_log() {
  return logging::get_logger("vilmep.session");
}

// A record of the journal: a mark and its path; for kTaking, the path in the upper folder and
// the project's folder (`from`), each ended by a NUL.
struct JournalRecord {
  char mark = 0;
  std::string path;
  std::string from;
};

std::vector<JournalRecord> read_journal(int run_fd) {
  std::vector<JournalRecord> records;
  const files::UniqueFd file(::openat(run_fd, kJournalFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return records;
  std::string text;
  char buffer[65536];
  for (ssize_t n; text.size() < kJournalBound && (n = ::read(file.get(), buffer, sizeof buffer));) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  for (std::size_t at = 0; at < text.size();) {
    const char mark = text[at];
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) break;  // cut short by the kill
    JournalRecord record{mark, text.substr(at + 1, end - at - 1), ""};
    if (mark == static_cast<char>(JournalMark::kTaking)) {
      const std::size_t from = end + 1;
      end = text.find('\0', from);
      if (end == std::string::npos) break;
      record.from = text.substr(from, end - from);
      if (record.from.empty()) record.path.clear();
    }
    if (!record.path.empty()) records.push_back(std::move(record));
    at = end + 1;
  }
  return records;
}

// Whether the run folder `name` (made at `made`) may belong to a live process of an older vilmep,
// which named its runs "<pid>-<n>" and held no lock.
bool older_live_run(const std::string& name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0 ||
      !std::all_of(name.begin(), name.begin() + static_cast<long>(dash),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    return false;
  }
  struct stat status {};
  return ::stat(("/proc/" + name.substr(0, dash)).c_str(), &status) == 0;
}

std::string listed_paths(const std::vector<std::string>& paths) {
  std::string lines;
  for (std::size_t i = 0; i < paths.size() && i < kNamesShown; ++i)
    lines += "\n  - " + text::quote_unprintable_name(paths[i]);
  if (paths.size() > kNamesShown)
    lines += fmt::format("\n  and {} more", paths.size() - kNamesShown);
  return lines;
}

// Moves `path` of the open upper folder to `kept`'s unfinished folder, as `to`.
void keep_unfinished(int upper_fd, int kept_fd, const std::string& path, const std::string& to) {
  const files::UniqueFd from =
      files::open_beneath(upper_fd, parent_folder(path), O_RDONLY | O_DIRECTORY);
  const files::UniqueFd into = files::make_folders_beneath(
      kept_fd, std::string(kUnfinishedFolder) + "/" + std::string(parent_folder(to)));
  const std::string last = path.substr(path.rfind('/') + 1);
  const std::string name = to.substr(to.rfind('/') + 1);
  if (::renameat2(from.get(), last.c_str(), into.get(), name.c_str(), RENAME_NOREPLACE) != 0)
    throw std::system_error(errno, std::generic_category(), path);
}

// Cleans the dead run `name` of the open runs folder, whose open folder `run_fd` is locked.
std::string clean_run(const std::filesystem::path& root, int runs_fd, int run_fd,
                      const std::string& name) {
  const std::vector<JournalRecord> records = read_journal(run_fd);
  std::vector<std::string> landed;
  std::vector<std::string> swapping;
  // Folders taken from their old paths: where each waits in the upper folder, and its old path.
  std::vector<std::pair<std::string, std::string>> taken;
  for (const JournalRecord& record : records) {
    if (record.mark == static_cast<char>(JournalMark::kLanded)) {
      landed.push_back(record.path);
      std::erase(swapping, record.path);
    } else if (record.mark == static_cast<char>(JournalMark::kSwapping)) {
      swapping.push_back(record.path);
    } else if (record.mark == static_cast<char>(JournalMark::kTaking)) {
      taken.emplace_back(record.path, record.from);
    }
  }
  std::vector<std::string> moved;
  std::vector<std::string> moved_folders;
  std::string kept_name;
  if (!swapping.empty() || !taken.empty()) {
    try {
      const files::UniqueFd upper = files::open_beneath(run_fd, "upper", O_RDONLY | O_DIRECTORY);
      files::UniqueFd kept;
      const auto keep = [&](const std::string& path, const std::string& to) {
        if (!entry_identity(upper.get(), path)) return false;
        if (!kept) kept = make_kept_folder(root, name, "", &kept_name);
        keep_unfinished(upper.get(), kept.get(), path, to);
        return true;
      };
      // Folders holding others were taken after them: they are kept first, so that the inner
      // ones go back inside them.
      for (auto it = taken.rbegin(); it != taken.rend(); ++it)
        if (keep(it->first, it->second)) moved_folders.push_back(it->second);
      for (const std::string& path : swapping)
        if (keep(path, path)) moved.push_back(path);
    } catch (const std::exception& e) {
      runs_log().warning("Cannot keep what the dead run {} was swapping: {}; its folder stays",
                         name, e.what());
      return fmt::format(
          "vilmep was stopped while applying a command's writes; what it was moving is left in "
          "{}/runs/{}/upper.",
          VILMEP_DIR, name);
    }
  }
  process::remove_overlay_folder(runs_fd, name);
  runs_log().info("Removed the folder of a dead run {}.", name);
  if (records.empty()) return "";
  std::string said = "vilmep was stopped while applying a command's writes.";
  said += landed.empty() ? "\nNone of them landed." : "\nThese landed:" + listed_paths(landed);
  said += "\nThe rest did not.";
  const std::string unfinished =
      kept_folder_shown(kept_name) + "/" + std::string(kUnfinishedFolder);
  if (!moved_folders.empty()) {
    said +=
        "\nThese folders of yours were taken to be moved and not put back; each is kept whole, "
        "as it was, in " +
        unfinished + ":" + listed_paths(moved_folders);
  }
  if (!moved.empty()) {
    said += "\nWhat was being swapped at these is kept in " + unfinished +
            " (yours, or the command's version):" + listed_paths(moved);
  }
  return said;
}

}  // namespace

void RunJournal::note(JournalMark mark, std::string_view path) {
  std::string record(1, static_cast<char>(mark));
  record.append(path);
  record.push_back('\0');
  write(record, path);
}

void RunJournal::note_taking(std::string_view waiting, std::string_view from) {
  std::string record(1, static_cast<char>(JournalMark::kTaking));
  record.append(waiting);
  record.push_back('\0');
  record.append(from);
  record.push_back('\0');
  write(record, from);
}

void RunJournal::write(const std::string& record, std::string_view path) {
  if (!file_) {
    file_.reset(::openat(run_fd_, kJournalFile,
                         O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!file_ ||
      ::write(file_.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    runs_log().warning("Cannot note {} in the run's journal: {}", path, std::strerror(errno));
  }
}

std::string clean_dead_runs(const std::filesystem::path& root) {
  std::string said;
  try {
    const files::UniqueFd runs =
        open_own_folder(root, std::string(VILMEP_DIR) + "/runs", /*create=*/false);
    std::vector<std::string> names;
    {
      files::UniqueFd reading(::openat(runs.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      DIR* dir = reading ? ::fdopendir(reading.get()) : nullptr;
      if (dir == nullptr) return "";
      reading.release();
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
      const files::UniqueFd run(
          ::openat(runs.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      if (!run || ::fstat(run.get(), &status) != 0 || older_live_run(name)) continue;
      const auto made =
          std::chrono::system_clock::time_point(std::chrono::seconds(status.st_mtim.tv_sec));
      if (now - made < kYoungRun) continue;
      if (::flock(run.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process runs
      try {
        const std::string lines = clean_run(root, runs.get(), run.get(), name);
        if (!lines.empty()) said += (said.empty() ? "" : "\n") + lines;
      } catch (const std::exception& e) {
        runs_log().warning("Cannot remove the folder of a dead run {}: {}", name, e.what());
      }
    }
  } catch (const std::system_error& e) {
    if (e.code().value() != ENOENT) runs_log().warning("Cannot look for dead runs: {}", e.what());
  } catch (const std::exception& e) {
    runs_log().warning("Cannot look for dead runs: {}", e.what());
  }
  return said;
}

}  // namespace vilmep
