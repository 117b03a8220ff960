#include "vilmep/write_record/write_report.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "base/files/beneath.hpp"
#include "base/files/unique_fd.hpp"
#include "base/process/open_holders.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/write_record/apply_steps.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/project_writes.hpp"
#include "vilmep/write_record/same_bytes.hpp"
#include "vilmep/write_record/write_plan.hpp"

namespace vilmep {
namespace {

// Room left free besides the copies a goal's checkpoint takes before a report is applied.
constexpr std::uint64_t kRoomToSpare = std::uint64_t{1} << 20;

// One report of a project at a time: two commands that end together apply one after the other.
std::mutex& apply_mutex() {
  static std::mutex mutex;
  return mutex;
}

// What one layer of the run wrote, and the steps that apply it.
struct LayerWork {
  RunLayer layer;
  process::WriteReport report;
  SameBytesFound found;
  std::vector<WriteStep> steps;
};

bool replaces(const WriteStep& step) {
  return (step.kind == StepKind::kPlace || step.kind == StepKind::kLink ||
          step.kind == StepKind::kRemove) &&
         step.expected.has_value();
}

// What the goal's own commands made earlier in the goal: what the steps replace or remove there
// goes without a copy.
std::set<std::string> goal_outputs(const std::vector<LayerWork>& work,
                                   const ApplyOptions& options) {
  std::set<std::string> uncopied;
  if (!options.made_by_goal) return uncopied;
  for (const LayerWork& one : work) {
    for (const WriteStep& step : one.steps)
      if (replaces(step) && options.made_by_goal(step.path)) uncopied.insert(step.path);
  }
  return uncopied;
}

// Asks git once about the paths whose answer the apply needs: what the steps replace (whether
// its copy is one git can give back or ignores, which the bound may remove: those it answers in
// `restorable`), and the new names whose absence when the command began is not known (a name git
// tracks, or that the goal's start record holds, existed: the step becomes a kept one).
std::set<std::string> ask_git(std::vector<LayerWork>& work, const ApplyOptions& options,
                              const std::set<std::string>& uncopied) {
  std::vector<std::string> asked;
  for (const LayerWork& one : work) {
    for (const WriteStep& step : one.steps) {
      if ((replaces(step) && !uncopied.contains(step.path)) || step.name_unsure)
        asked.push_back(step.path);
    }
  }
  std::set<std::string> restorable;
  if (asked.empty()) return restorable;
  const GitHeld held = options.git_held ? options.git_held(asked) : GitHeld{};
  for (LayerWork& one : work) {
    for (WriteStep& step : one.steps) {
      if (step.name_unsure &&
          (held.tracked.contains(step.path) ||
           (options.existed_at_goal_start && options.existed_at_goal_start(step.path)))) {
        step = {.kind = StepKind::kKeep,
                .path = step.path,
                .why = std::string(kMaybeThere),
                .has_copy = step.upper};
        continue;
      }
      if (!replaces(step)) continue;
      if (held.restorable.contains(step.path) ||
          (options.ignored_at_start && options.ignored_at_start(step.path)))
        restorable.insert(step.path);
    }
  }
  return restorable;
}

// The programs holding open the project's files that the steps replace with the command's.
std::map<process::FileId, std::vector<process::Holder>> holders_of_replaced(
    const std::vector<LayerWork>& work) {
  std::set<process::FileId> replaced;
  for (const LayerWork& one : work) {
    for (const WriteStep& step : one.steps) {
      if ((step.kind == StepKind::kPlace || step.kind == StepKind::kLink) && step.expected &&
          S_ISREG(step.expected->mode))
        replaced.emplace(step.expected->device, step.expected->inode);
    }
  }
  return process::open_holders(replaced);
}

// What applying writes onto one file system: its free blocks and entries (inodes) are checked
// before anything lands.
struct Room {
  files::UniqueFd folder;  // a folder on it
  std::string where;       // "on the project's file system", ...
  std::uint64_t block = 1;
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
  bool written = false;  // what a command wrote in memory lands here
  bool copies = false;   // copies of what it replaces are kept here

  // An entry more, which takes `blocks` 512-byte units where it lies now (a sparse file's holes
  // left out, as the copy leaves them), in whole blocks of this file system.
  void add(std::int64_t blocks) {
    const std::uint64_t allocated = static_cast<std::uint64_t>(std::max<std::int64_t>(blocks, 0));
    bytes += (allocated * 512 + block - 1) / block * block;
    ++entries;
  }
};

// Entries left free besides those applying makes (the run's own folders and journal).
constexpr std::uint64_t kEntriesToSpare = 16;

// The room on the file system of the open folder `folder`, which `where` names.
Room& room_on(std::map<std::uint64_t, Room>& rooms, files::UniqueFd folder, std::string where) {
  struct stat status {};
  struct statvfs space {};
  if (!folder || ::fstat(folder.get(), &status) != 0 || ::fstatvfs(folder.get(), &space) != 0)
    throw std::system_error(errno, std::generic_category(), where);
  const auto [it, added] = rooms.try_emplace(static_cast<std::uint64_t>(status.st_dev));
  if (added) {
    it->second.folder = std::move(folder);
    it->second.where = std::move(where);
    it->second.block = space.f_frsize != 0 ? space.f_frsize : 4096;
  }
  return it->second;
}

// Throws unless the room's file system has room, in blocks and in entries, for what goes there
// and some to spare.
void check_room(const Room& room) {
  if (!room.written && !room.copies) return;
  const std::string_view what =
      !room.copies   ? "for what it wrote, which waits in memory"
      : room.written ? "for what it wrote, which waits in memory, and copies of what it replaces"
                     : "to keep copies of what it replaces first";
  struct statvfs space {};
  if (::fstatvfs(room.folder.get(), &space) != 0)
    throw std::system_error(errno, std::generic_category(), room.where);
  const std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (free_bytes < room.bytes + kRoomToSpare) {
    throw std::runtime_error(fmt::format("there is no room {}, {} ({} needed, {} free)", what,
                                         room.where, size_in_words(room.bytes + kRoomToSpare),
                                         size_in_words(free_bytes)));
  }
  // A file system that counts no entries (f_files 0) bounds none.
  if (space.f_files != 0 && space.f_favail < room.entries + kEntriesToSpare) {
    throw std::runtime_error(fmt::format("there is no room {}, {} ({} new entries, {} free)", what,
                                         room.where, room.entries, std::uint64_t{space.f_favail}));
  }
}

// What a layer in memory holds that applying copies onto the file system below it (`room`), and
// for a layer of a mount inside the project, the copies of what it replaces there, kept on the
// project's (`kept`).
void add_layer(const LayerWork& one, int root_fd, const std::set<std::string>& uncopied, Room& room,
               Room& kept) {
  const bool copied_to_kept = !one.layer.at.empty();
  std::map<std::string_view, std::int64_t> blocks;
  for (const process::WrittenEntry& entry : one.report.entries)
    blocks.emplace(entry.path, entry.blocks);
  for (const WriteStep& step : one.steps) {
    if (step.kind == StepKind::kMakeFolder) room.add(static_cast<std::int64_t>(room.block / 512));
    if (step.kind == StepKind::kPlace || (step.kind == StepKind::kLink && step.upper)) {
      const auto found = blocks.find(step.path);
      room.add(found == blocks.end() ? 0 : found->second);
    }
    if (copied_to_kept && replaces(step) && !uncopied.contains(step.path)) {
      struct stat held {};
      if (::fstatat(root_fd, step.path.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kept.add(held.st_blocks);
      kept.copies = true;
    }
  }
  room.written = true;
}

// Throws unless the file systems applying writes to have room for what it copies there: what the
// layers in memory hold, each onto the file system below it; the copies of what they replace on
// another file system, kept on the project's; and with `copies_first` the checkpoint's copies
// (`copied_bytes`), made there before anything is applied.
void check_rooms(int root_fd, const std::vector<LayerWork>& work,
                 const std::set<std::string>& uncopied, bool copies_first,
                 std::uint64_t copied_bytes) {
  std::map<std::uint64_t, Room> rooms;
  Room& project = room_on(rooms, files::UniqueFd(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)),
                          "on the project's file system");
  for (const LayerWork& one : work) {
    if (!one.layer.in_memory) continue;
    Room* below = &project;
    if (!one.layer.at.empty()) {
      try {
        below =
            &room_on(rooms, files::open_beneath(root_fd, one.layer.at, O_RDONLY | O_DIRECTORY),
                     "on the file system mounted at " + text::quote_unprintable_name(one.layer.at));
      } catch (const std::system_error&) {
        continue;  // its steps say why they fail
      }
    }
    add_layer(one, root_fd, uncopied, *below, project);
  }
  if (copies_first) {
    project.bytes += copied_bytes;
    project.copies = true;
  }
  for (const auto& [device, room] : rooms)
    check_room(room);
}

// The project root takes the mode the command gave the root of its view (the main layer's upper
// folder), unless someone else changed it meanwhile.
void apply_root_mode(const CommandOverlay& run, const std::vector<RunLayer>& layers,
                     AppliedReport& out) {
  if (layers.empty() || !layers.front().at.empty()) return;
  struct stat upper {
  }, root{};
  if (::fstat(layers.front().upper, &upper) != 0 || ::fstat(run.root_fd(), &root) != 0) return;
  const mode_t wanted = upper.st_mode & 07777;
  if (wanted == run.root_mode()) return;
  if ((root.st_mode & 07777) != run.root_mode())
    return out.kept.push_back({".", "its mode changed while the command ran; that version stays"});
  if (::fchmod(run.root_fd(), wanted) != 0)
    out.failed.push_back({".", std::error_code(errno, std::generic_category()).message()});
}

// Every path the steps of `work` would change in the project: what they place, link, remove,
// make or change the mode of, and what a folder's move takes away and puts back.
std::vector<std::string> landing_paths(const std::vector<LayerWork>& work) {
  std::vector<std::string> paths;
  for (const LayerWork& one : work) {
    for (const WriteStep& step : one.steps) {
      if (step.kind == StepKind::kKeep) continue;
      paths.push_back(step.path);
      if (step.kind != StepKind::kPutFolder) continue;
      paths.push_back(step.from);
      for (const MovedEntry& below : step.moved) {
        paths.push_back(step.from + "/" + below.path);
        paths.push_back(step.path + "/" + below.path);
      }
    }
  }
  return paths;
}

}  // namespace

AppliedReport apply_write_report(CommandOverlay& run, const ProjectStats& before,
                                 const ApplyOptions& options) {
  AppliedReport out;
  const std::vector<RunLayer> layers = run.layers();
  std::vector<LayerWork> work;
  bool wrote = false;
  for (const RunLayer& layer : layers) {
    LayerWork& one = work.emplace_back(LayerWork{.layer = layer});
    one.report = layer_report(layer);
    out.complete = out.complete && one.report.complete;
    wrote = wrote || !one.report.entries.empty();
    // Reading what the command wrote back with the same bytes takes longest: done before the lock.
    one.found = compare_rewritten(run.root_fd(), layer, one.report, before.moment_ns());
  }
  const std::lock_guard lock(apply_mutex());
  if (!wrote) {
    apply_root_mode(run, layers, out);
    return out;
  }
  for (LayerWork& one : work)
    one.steps = plan_writes(run, one.layer, one.report, before, options, one.found, out);
  const std::set<std::string> uncopied = goal_outputs(work, options);
  const std::set<std::string> restorable = ask_git(work, options, uncopied);
  std::vector<PendingWrite> pending;
  // What copying the pending paths takes: a path is copied where it first comes, if it existed.
  std::uint64_t copied_bytes = 0;
  std::set<std::string> listed;
  const auto add_pending = [&](std::string path, bool existed, std::uint64_t bytes) {
    if (listed.insert(path).second && existed) copied_bytes += bytes;
    pending.push_back({std::move(path), existed});
  };
  for (const LayerWork& one : work) {
    for (const WriteStep& step : one.steps) {
      if (step.kind == StepKind::kPutFolder) {
        for (const MovedEntry& below : step.moved) {
          add_pending(step.from + "/" + below.path, true, below.bytes);
          add_pending(step.path + "/" + below.path, false, 0);
        }
      }
      if ((step.kind != StepKind::kPlace && step.kind != StepKind::kLink &&
           step.kind != StepKind::kRemove) ||
          uncopied.contains(step.path)) {
        continue;
      }
      add_pending(step.path, step.expected.has_value(),
                  step.expected ? step.expected->file_bytes() : 0);
    }
  }
  StepApplier applier(run, out, uncopied, restorable, options.kept_group);
  const bool copies_first = options.before_applying && !pending.empty();
  const bool in_memory = std::any_of(layers.begin(), layers.end(),
                                     [](const RunLayer& layer) { return layer.in_memory; });
  {
    try {
      if (copies_first || in_memory)
        check_rooms(run.root_fd(), work, uncopied, copies_first, copied_bytes);
      // What must learn of a write before it lands (a server that would load the new bytes) is
      // told of the report's paths first.
      before_project_writes(landing_paths(work));
      if (copies_first) options.before_applying(pending);
    } catch (const std::exception& e) {
      const std::string why = std::string("nothing was applied: ") + e.what();
      // Every step is named but a folder's take, which its put names.
      for (const LayerWork& one : work) {
        applier.use_layer(one.layer);
        for (const WriteStep& step : one.steps) {
          if (step.kind == StepKind::kKeep) {
            applier.apply(step);
          } else if (step.kind != StepKind::kTakeFolder) {
            applier.fail(step, why);
          }
        }
      }
      return out;
    }
  }
  applier.use_holders(holders_of_replaced(work));
  for (const LayerWork& one : work) {
    applier.use_layer(one.layer);
    for (const WriteStep& step : one.steps)
      applier.apply(step);
  }
  applier.finish();
  // Last: a root the command made read-only still takes what lands in it.
  apply_root_mode(run, layers, out);
  // Only copies the bound counts can take it over the bound.
  out.kept_bound = options.kept_bound;
  if (applier.kept_restorable()) out.pruned = keep_within_bound(run.root(), options.kept_bound);
  return out;
}

}  // namespace vilmep
