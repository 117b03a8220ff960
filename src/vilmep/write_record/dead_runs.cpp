#include "vilmep/write_record/dead_runs.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/files/renames.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/process/overlay.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/own_folder_changes.hpp"
#include "vilmep/write_record/cross_device.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/report_paths.hpp"

namespace vilmep {
namespace {

constexpr const char* kJournalFile = "applied";
constexpr std::string_view kUnfinishedFolder = "unfinished";
// The most of a journal that is read.
constexpr std::size_t kJournalBound = std::size_t{64} << 20;
// A run folder younger than this may be one another vilmep is making: left for the next start.
constexpr std::chrono::seconds kYoungRun{10};

logging::Logger& runs_log() {
  return logging::get_logger("vilmep.session");
}

// A record of the journal: a mark and its path; for kTaking, where the folder waits (a place of
// the run's folder or of the project) and the project's folder (`from`); for kSwap, the project's
// path, the user's file there ("<device> <inode>") and where the version swapped in waits, a
// place of the run's folder or of the project (`from`); each ended by a NUL.
struct JournalRecord {
  char mark = 0;
  std::string path;
  std::string from;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The next NUL-ended field of `text` at `at`; none where the kill cut it short.
std::optional<std::string> next_field(const std::string& text, std::size_t& at) {
  const std::size_t end = text.find('\0', at);
  if (end == std::string::npos) return std::nullopt;
  std::string field = text.substr(at, end - at);
  at = end + 1;
  return field;
}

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
    JournalRecord record{.mark = text[at++]};
    const std::optional<std::string> path = next_field(text, at);
    if (!path) break;  // cut short by the kill
    record.path = *path;
    if (record.mark == static_cast<char>(JournalMark::kTaking)) {
      const std::optional<std::string> from = next_field(text, at);
      if (!from) break;
      record.from = *from;
      if (record.from.empty()) record.path.clear();
    } else if (record.mark == static_cast<char>(JournalMark::kSwap) ||
               record.mark == static_cast<char>(JournalMark::kInPlace)) {
      const std::optional<std::string> identity = next_field(text, at);
      const std::optional<std::string> in_run = identity ? next_field(text, at) : std::nullopt;
      if (!in_run) break;
      std::istringstream fields(*identity);
      if (!(fields >> record.device >> record.inode) || in_run->empty()) record.path.clear();
      record.from = *in_run;
    } else if (record.mark == static_cast<char>(JournalMark::kPlacing)) {
      const std::optional<std::string> identity = next_field(text, at);
      if (!identity) break;
      std::istringstream fields(*identity);
      if (!(fields >> record.device >> record.inode)) record.path.clear();
    }
    if (!record.path.empty()) records.push_back(std::move(record));
  }
  return records;
}

// A record of the journal: `mark`, the path, a file's identity ("<device> <inode>") and, where
// given, a place.
std::string identified(JournalMark mark, std::string_view path, const EntryIdentity& file,
                       std::optional<std::string_view> place) {
  std::string record(1, static_cast<char>(mark));
  record.append(path);
  record.push_back('\0');
  record += fmt::format("{} {}", file.device, file.inode);
  record.push_back('\0');
  if (!place) return record;
  record.append(*place);
  record.push_back('\0');
  return record;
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

// Moves `path` of the open folder `base` to `kept`'s unfinished folder, as `to`: a file from
// another file system is copied there, then removed.
void keep_unfinished(int base, int kept_fd, const std::string& path, const std::string& to) {
  const files::UniqueFd from =
      files::open_beneath(base, parent_folder(path), O_RDONLY | O_DIRECTORY);
  const files::UniqueFd into = files::make_folders_beneath(
      kept_fd, std::string(kUnfinishedFolder) + "/" + std::string(parent_folder(to)));
  move_entry(from.get(), name_of(path), into.get(), name_of(to));
}

// How many names the entry `path` below `base` has; 0 when none is there.
nlink_t links_of(int base, const std::string& path) {
  struct stat status {};
  try {
    const files::UniqueFd entry = files::open_beneath(base, path, O_PATH | O_NOFOLLOW);
    return ::fstat(entry.get(), &status) == 0 ? status.st_nlink : 0;
  } catch (const std::system_error&) {
    return 0;
  }
}

// Where the journal's place `where` lies: below the project root (a place beside a project
// entry, "project:<path>"), the upper folder (an older vilmep's folders waiting to be moved,
// ".vilmep/moving/..."), or the run's folder.
std::pair<int, std::string> place_of(const std::string& where, int project, int upper, int run) {
  if (where.starts_with(kProjectPlace)) return {project, where.substr(kProjectPlace.size())};
  if (where.starts_with(std::string(VILMEP_DIR) + "/")) return {upper, where};
  return {run, where};
}

// Where each file the dead run was swapping stands: the project holds the command's version (the
// swap happened: `landed`) or the user's, and where the other version is.
struct Swaps {
  std::vector<std::string> landed;
  // The user's version, swapped out and kept: in the unfinished folder, or in the run's kept
  // folder of replaced files, which it had reached; or not kept (beyond the bound).
  std::vector<std::string> yours_unfinished;
  std::vector<std::string> yours_replaced;
  std::vector<std::string> yours_lost;
  // Not swapped: the user's version stays, the command's is kept in the unfinished folder.
  std::vector<std::string> theirs_unfinished;
  // Being written in place: written back from the kept copy, or (no longer that file, or the
  // write failed) not; the command's version is kept in the unfinished folder.
  std::vector<std::string> written_back;
  std::vector<std::string> not_written_back;
};

// Cleans the dead run `name` of the open runs folder, whose open folder `run_fd` is locked.
std::string clean_run(const std::filesystem::path& root, int runs_fd, int run_fd,
                      const std::string& name) {
  const std::vector<JournalRecord> records = read_journal(run_fd);
  std::vector<std::string> landed;
  std::vector<std::string> swapping;
  std::vector<JournalRecord> swaps;
  std::vector<JournalRecord> in_place;
  std::vector<JournalRecord> placings;
  // The places in the project where the run's entries may wait ("project:<path>").
  std::vector<std::string> placed;
  std::string run_kept;
  // Folders taken from their old paths: where each waits (a place of the run's folder or of the
  // project), and its old path.
  std::vector<std::pair<std::string, std::string>> taken;
  for (const JournalRecord& record : records) {
    if (record.mark == static_cast<char>(JournalMark::kLanded)) {
      landed.push_back(record.path);
      std::erase(swapping, record.path);
      std::erase_if(swaps, [&](const JournalRecord& swap) { return swap.path == record.path; });
      std::erase_if(in_place, [&](const JournalRecord& one) { return one.path == record.path; });
      std::erase_if(placings, [&](const JournalRecord& one) { return one.path == record.path; });
    } else if (record.mark == static_cast<char>(JournalMark::kPlacing)) {
      placings.push_back(record);
    } else if (record.mark == static_cast<char>(JournalMark::kSwapping)) {
      swapping.push_back(record.path);
    } else if (record.mark == static_cast<char>(JournalMark::kSwap)) {
      swaps.push_back(record);
    } else if (record.mark == static_cast<char>(JournalMark::kInPlace)) {
      in_place.push_back(record);
    } else if (record.mark == static_cast<char>(JournalMark::kTaking)) {
      taken.emplace_back(record.path, record.from);
    } else if (record.mark == static_cast<char>(JournalMark::kKeptIn)) {
      run_kept = record.path;
    } else if (record.mark == static_cast<char>(JournalMark::kUndone)) {
      std::erase_if(swaps, [&](const JournalRecord& swap) { return swap.path == record.path; });
      std::erase_if(in_place, [&](const JournalRecord& one) { return one.path == record.path; });
    } else if (record.mark == static_cast<char>(JournalMark::kPlaced)) {
      placed.push_back(record.path);
    }
  }
  std::vector<std::string> moved;
  std::vector<std::string> moved_folders;
  // Folders that wait beside their old paths, which others took meanwhile: old path, where.
  std::vector<std::pair<std::string, std::string>> stranded_folders;
  Swaps swapped;
  std::string kept_name;
  // A new name placed right before the kill: the project holds the command's very file there.
  if (!placings.empty()) {
    const files::UniqueFd project(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const JournalRecord& placing : placings) {
      const std::optional<EntryIdentity> now =
          project ? entry_identity(project.get(), placing.path) : std::nullopt;
      if (now && now->device == placing.device && now->inode == placing.inode)
        landed.push_back(placing.path);
    }
  }
  if (!swapping.empty() || !taken.empty() || !swaps.empty() || !in_place.empty() ||
      !placed.empty()) {
    try {
      files::UniqueFd upper(
          ::openat(run_fd, "upper",
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));  // none where in memory
      const files::UniqueFd project(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!project) throw std::system_error(errno, std::generic_category(), root.string());
      files::UniqueFd kept;
      // Moves `path` of the folder `from` to the unfinished folder, as `to`.
      const auto keep = [&](int from, const std::string& path, const std::string& to) {
        if (!entry_identity(from, path)) return false;
        if (!kept) kept = make_kept_folder(root, name, "", &kept_name);
        keep_unfinished(from, kept.get(), path, to);
        return true;
      };
      // Removes what waits at the project place `path`: this process's own change there.
      const auto drop = [&](const std::string& path) {
        const files::UniqueFd folder =
            files::open_beneath(project.get(), parent_folder(path), O_RDONLY | O_DIRECTORY);
        const std::string last = name_of(path);
        change_own_folder(folder.get(), last,
                          [&] { return ::unlinkat(folder.get(), last.c_str(), 0); });
      };
      // Folders holding others were taken after them: they are kept first, so that the inner
      // ones go back inside them.
      for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        const auto [base, path] = place_of(it->first, project.get(), upper.get(), run_fd);
        if (base == project.get()) {
          // Waiting in the project on another file system (beside its old path, or at the root of
          // the file system mounted inside it): put back at its old path where that is free.
          if (!entry_identity(project.get(), path)) continue;
          try {
            const files::UniqueFd folder =
                files::open_beneath(project.get(), parent_folder(path), O_RDONLY | O_DIRECTORY);
            const files::UniqueFd target = files::open_beneath(
                project.get(), parent_folder(it->second), O_RDONLY | O_DIRECTORY);
            if (files::rename_noreplace(folder.get(), name_of(path).c_str(), target.get(),
                                        name_of(it->second).c_str()) != 0) {
              stranded_folders.emplace_back(it->second, path);
            }
          } catch (const std::system_error&) {
            stranded_folders.emplace_back(it->second, path);
          }
          continue;
        }
        if (keep(base, path, it->second)) moved_folders.push_back(it->second);
      }
      for (const std::string& path : swapping)
        if (upper && keep(upper.get(), path, path)) moved.push_back(path);
      const std::string replaced_folder =
          std::string(VILMEP_DIR) + "/kept/" + run_kept + "/replaced/";
      for (const JournalRecord& swap : swaps) {
        const auto is_yours = [&](const std::optional<EntryIdentity>& at) {
          return at && at->device == swap.device && at->inode == swap.inode;
        };
        const auto [base, path] = place_of(swap.from, project.get(), upper.get(), run_fd);
        const bool beside = base == project.get();
        const std::optional<EntryIdentity> waiting =
            base >= 0 ? entry_identity(base, path) : std::nullopt;
        const bool yours_in_place = is_yours(entry_identity(project.get(), swap.path));
        const std::optional<EntryIdentity> kept_copy =
            run_kept.empty() ? std::nullopt
                             : entry_identity(project.get(), replaced_folder + swap.path);
        const bool kept_already = kept_copy.has_value();
        // A copy is whole once it bears its source's size and time (it is renamed in when whole).
        const bool kept_whole = kept_copy && waiting && kept_copy->size == waiting->size &&
                                kept_copy->mtime_ns == waiting->mtime_ns;
        if (is_yours(waiting)) {
          swapped.landed.push_back(swap.path);
          if (beside && kept_whole) {
            drop(path);
            swapped.yours_replaced.push_back(swap.path);
          } else if (keep(base, path, swap.path)) {
            swapped.yours_unfinished.push_back(swap.path);
          }
        } else if (waiting) {
          // Not swapped: what waits is the command's version, or a new name of a project file
          // (which has another name, and goes).
          if (waiting->mode != 0 && S_ISREG(waiting->mode) && !swap.from.starts_with("upper/") &&
              links_of(base, path) > 1) {
            if (beside) drop(path);
          } else if (keep(base, path, swap.path)) {
            swapped.theirs_unfinished.push_back(swap.path);
          }
        } else if (!yours_in_place) {
          swapped.landed.push_back(swap.path);
          (kept_already ? swapped.yours_replaced : swapped.yours_lost).push_back(swap.path);
        }
        // A kept copy that is another name of your file, which is still in place: the kill came
        // between the kept copy and the rename of a swap made without an exchange (or of a
        // removal). Your file goes on with its one name.
        if (yours_in_place && is_yours(kept_copy)) drop(replaced_folder + swap.path);
      }
      // Files being written in place: where the project holds the very file still, it is written
      // back from its whole copy in the kept folder; the command's version is kept.
      for (const JournalRecord& writing : in_place) {
        const auto [base, path] = place_of(writing.from, project.get(), upper.get(), run_fd);
        if (base >= 0) keep(base, path, writing.path);
        bool back = false;
        try {
          const files::UniqueFd target =
              files::open_beneath(project.get(), writing.path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
          struct stat status {};
          if (::fstat(target.get(), &status) == 0 && status.st_dev == writing.device &&
              status.st_ino == writing.inode) {
            const files::UniqueFd copy = files::open_beneath(
                project.get(), replaced_folder + writing.path, O_RDONLY | O_NOFOLLOW);
            files::write_over(copy.get(), target.get(), replaced_folder + writing.path,
                              writing.path);
            back = true;
          }
        } catch (const std::system_error& e) {
          runs_log().warning("Cannot write {} back from its kept copy: {}", writing.path, e.what());
        }
        (back ? swapped.written_back : swapped.not_written_back).push_back(writing.path);
      }
      // What else waits at the run's places in the project: its copies and new names of files,
      // never a user's version (those are the swaps' above, kept or left where they are).
      for (const std::string& where : placed) {
        const auto [base, path] = place_of(where, project.get(), upper.get(), run_fd);
        // A copy cut short by the kill, under the place's name and its own ending.
        const std::string partial = path + ".copying";
        const std::optional<EntryIdentity> cut = entry_identity(base, partial);
        if (base == project.get() && cut && S_ISREG(cut->mode)) drop(partial);
        const std::optional<EntryIdentity> left = entry_identity(base, path);
        if (!left || S_ISDIR(left->mode)) continue;
        const bool yours = std::any_of(swaps.begin(), swaps.end(), [&](const JournalRecord& swap) {
          return left->device == swap.device && left->inode == swap.inode;
        });
        if (!yours) drop(path);
      }
    } catch (const std::exception& e) {
      runs_log().warning("Cannot keep what the dead run {} was swapping: {}; its folder stays",
                         name, e.what());
      return fmt::format(
          "vilmep was stopped while applying a command's writes; what it was moving is left in "
          "{}/runs/{}.",
          VILMEP_DIR, name);
    }
  }
  process::remove_overlay_folder(runs_fd, name);
  runs_log().info("Removed the folder of a dead run {}.", name);
  if (records.empty()) return "";
  landed.insert(landed.end(), swapped.landed.begin(), swapped.landed.end());
  std::string said = "vilmep was stopped while applying a command's writes.";
  said += landed.empty() ? "\nNone of them landed." : "\nThese landed:" + listed_lines(landed);
  said += "\nThe rest did not.";
  const std::string unfinished =
      kept_folder_shown(kept_name) + "/" + std::string(kUnfinishedFolder);
  if (!moved_folders.empty()) {
    said +=
        "\nThese folders of yours were taken to be moved and not put back; each is kept whole, "
        "as it was, in " +
        unfinished + ":" + listed_lines(moved_folders);
  }
  for (const auto& [folder, where] : stranded_folders) {
    said += "\nThe folder " + text::quote_unprintable_name(folder) +
            " was taken to be moved and its place is taken now: it is at " +
            text::quote_unprintable_name(where) + ".";
  }
  if (!swapped.yours_unfinished.empty()) {
    said += "\nYour version of these was swapped out for the command's and is kept in " +
            unfinished + ":" + listed_lines(swapped.yours_unfinished);
  }
  if (!swapped.yours_replaced.empty()) {
    said += "\nYour version of these was replaced by the command's and is kept in " +
            kept_folder_shown(run_kept) + "/replaced:" + listed_lines(swapped.yours_replaced);
  }
  if (!swapped.yours_lost.empty()) {
    said +=
        "\nYour version of these was replaced by the command's and not kept (what the goal's own "
        "commands had made):" +
        listed_lines(swapped.yours_lost);
  }
  if (!swapped.written_back.empty()) {
    said +=
        "\nThese were being written in place (a program held them open): your version is "
        "back in place, a copy of it in " +
        kept_folder_shown(run_kept) + "/replaced, and the command's is kept in " + unfinished +
        ":" + listed_lines(swapped.written_back);
  }
  if (!swapped.not_written_back.empty()) {
    said +=
        "\nThese were being written in place (a program held them open) and could not be "
        "written back: your version is in " +
        kept_folder_shown(run_kept) + "/replaced, the command's in " + unfinished + ":" +
        listed_lines(swapped.not_written_back);
  }
  if (!swapped.theirs_unfinished.empty()) {
    said += "\nYour version of these stays; the command's is kept in " + unfinished + ":" +
            listed_lines(swapped.theirs_unfinished);
  }
  if (!moved.empty()) {
    said += "\nWhat was being swapped at these is kept in " + unfinished +
            " (yours, or the command's version):" + listed_lines(moved);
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

void RunJournal::note_swap(std::string_view path, const EntryIdentity& theirs,
                           std::string_view in_run) {
  write(identified(JournalMark::kSwap, path, theirs, in_run), path);
}

void RunJournal::note_in_place(std::string_view path, const EntryIdentity& theirs,
                               std::string_view in_run) {
  write(identified(JournalMark::kInPlace, path, theirs, in_run), path);
}

void RunJournal::note_placing(std::string_view path, const EntryIdentity& ours) {
  write(identified(JournalMark::kPlacing, path, ours, std::nullopt), path);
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
        said += (said.empty() ? "" : "\n") +
                fmt::format(
                    "vilmep cannot remove {}/runs/{}, left by a run that was stopped ({}): "
                    "remove it yourself once you have looked through it.",
                    VILMEP_DIR, text::quote_unprintable_name(name),
                    text::strip_control_sequences(e.what()));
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
