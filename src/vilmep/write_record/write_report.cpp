#include "vilmep/write_record/write_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/own_folder_changes.hpp"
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

bool replaces(const WriteStep& step) {
  return (step.kind == StepKind::kPlace || step.kind == StepKind::kLink ||
          step.kind == StepKind::kRemove) &&
         step.expected.has_value();
}

// Decides what of the entries the steps replace or remove goes without a copy: what the goal's
// own commands made, and beyond the budget (what git ignored when the goal began last); the
// latter are named in `out.uncopied`.
std::set<std::string> choose_uncopied(const std::vector<WriteStep>& steps,
                                      const ApplyOptions& options, AppliedReport& out) {
  std::set<std::string> uncopied;
  std::vector<const WriteStep*> ranked;
  std::vector<const WriteStep*> ignored;
  for (const WriteStep& step : steps) {
    if (!replaces(step)) continue;
    if (options.made_by_goal && options.made_by_goal(step.path)) {
      uncopied.insert(step.path);
    } else if (options.ignored_at_start && options.ignored_at_start(step.path)) {
      ignored.push_back(&step);
    } else {
      ranked.push_back(&step);
    }
  }
  ranked.insert(ranked.end(), ignored.begin(), ignored.end());
  std::uint64_t used = 0;
  for (const WriteStep* step : ranked) {
    const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(step->expected->size, 0));
    if (used + bytes <= options.copy_budget) {
      used += bytes;
      continue;
    }
    uncopied.insert(step->path);
    out.uncopied.push_back({step->path, bytes});
  }
  return uncopied;
}

// Throws unless the project's file system has room for `bytes` and some to spare.
void check_room(int root_fd, std::uint64_t bytes) {
  struct statvfs space {};
  if (::fstatvfs(root_fd, &space) != 0)
    throw std::system_error(errno, std::generic_category(), "the project's file system");
  const std::uint64_t free_bytes = std::uint64_t{space.f_bavail} * space.f_frsize;
  if (free_bytes < bytes + kRoomToSpare) {
    throw std::runtime_error(fmt::format(
        "there is no room to keep copies of what it replaces first ({} needed, {} free)",
        size_in_words(bytes + kRoomToSpare), size_in_words(free_bytes)));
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

// What one layer of the run wrote, and the steps that apply it.
struct LayerWork {
  RunLayer layer;
  process::WriteReport report;
  SameBytesFound found;
  std::vector<WriteStep> steps;
};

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
    one.found = compare_rewritten(run.root_fd(), layer, one.report);
  }
  const std::lock_guard lock(apply_mutex());
  if (!wrote) {
    apply_root_mode(run, layers, out);
    return out;
  }
  std::vector<WriteStep> steps;
  for (LayerWork& one : work) {
    one.steps = plan_writes(run, one.layer, one.report, before, options, one.found, out);
    steps.insert(steps.end(), one.steps.begin(), one.steps.end());
  }
  const std::set<std::string> uncopied = choose_uncopied(steps, options, out);
  std::vector<PendingWrite> pending;
  // What copying the pending paths takes: a path is copied where it first comes, if it existed.
  std::uint64_t copied_bytes = 0;
  std::set<std::string> listed;
  const auto add_pending = [&](std::string path, bool existed, std::uint64_t bytes) {
    if (listed.insert(path).second && existed) copied_bytes += bytes;
    pending.push_back({std::move(path), existed});
  };
  for (const WriteStep& step : steps) {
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
  StepApplier applier(run, out, uncopied, options.kept_group);
  if (options.before_applying && !pending.empty()) {
    try {
      check_room(run.root_fd(), copied_bytes);
      options.before_applying(pending);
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
  for (const LayerWork& one : work) {
    applier.use_layer(one.layer);
    for (const WriteStep& step : one.steps)
      applier.apply(step);
  }
  applier.finish();
  // Last: a root the command made read-only still takes what lands in it.
  apply_root_mode(run, layers, out);
  return out;
}

}  // namespace vilmep
