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

#include "vilmep/write_record/apply_steps.hpp"
#include "vilmep/write_record/kept_copies.hpp"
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

// Throws unless the file system of the open folder `fd` has room for `bytes` and some to spare;
// `what` says what needs it.
void check_room(int fd, std::uint64_t bytes, std::string_view what) {
  struct statvfs space {};
  if (::fstatvfs(fd, &space) != 0)
    throw std::system_error(errno, std::generic_category(), "the project's file system");
  const std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (free_bytes < bytes + kRoomToSpare) {
    throw std::runtime_error(fmt::format("there is no room {} ({} needed, {} free)", what,
                                         size_in_words(bytes + kRoomToSpare),
                                         size_in_words(free_bytes)));
  }
}

// The bytes of the files a layer in memory holds that applying copies onto the disk below it.
std::uint64_t bytes_in_memory(const LayerWork& one) {
  if (!one.layer.in_memory) return 0;
  std::map<std::string_view, std::uint64_t> sizes;
  for (const process::WrittenEntry& entry : one.report.entries) {
    if (entry.kind == process::WrittenKind::kFile && S_ISREG(entry.mode))
      sizes.emplace(entry.path, static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0)));
  }
  std::uint64_t bytes = 0;
  for (const WriteStep& step : one.steps) {
    if (step.kind != StepKind::kPlace && !(step.kind == StepKind::kLink && step.upper)) continue;
    if (const auto found = sizes.find(step.path); found != sizes.end()) bytes += found->second;
  }
  return bytes;
}

// Throws unless the file systems applying writes to have room for what it copies there: copies
// of what it replaces (`copied_bytes`, kept on the project's file system), and the files of the
// layers in memory, each onto the file system below it. `copies_first`: the copies are made
// before anything is applied.
void check_rooms(int root_fd, const std::vector<LayerWork>& work, bool copies_first,
                 std::uint64_t copied_bytes) {
  std::uint64_t in_memory = 0;  // onto the project's file system
  for (const LayerWork& one : work) {
    const std::uint64_t bytes = bytes_in_memory(one);
    if (bytes == 0) continue;
    if (one.layer.at.empty()) {
      in_memory += bytes;
      continue;
    }
    files::UniqueFd below;
    try {
      below = files::open_beneath(root_fd, one.layer.at, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error&) {
      continue;  // its steps say why they fail
    }
    check_room(below.get(), bytes, "for what it wrote, which waits in memory");
  }
  const std::uint64_t copies = copies_first ? copied_bytes : 0;
  if (in_memory > 0) {
    check_room(root_fd, copies + in_memory,
               "for what it wrote, which waits in memory, and copies of what it replaces");
  } else if (copies_first) {
    check_room(root_fd, copies, "to keep copies of what it replaces first");
  }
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
  if (copies_first || in_memory) {
    try {
      check_rooms(run.root_fd(), work, copies_first, copied_bytes);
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
