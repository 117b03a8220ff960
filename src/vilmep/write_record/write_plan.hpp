// What applying a confined command's write report means, step by step (write_report.hpp carries
// the steps out): read from the report, the project's status before the command and the project
// now. Below a folder the command renamed, each entry is judged by what the folder's old path
// held, and the folder is moved whole only where it is still the folder the command began with
// (what someone else changed in it meanwhile moves with it: nothing is lost). A file the command
// wrote back with the very bytes (and mode) the project holds, or a link
// it made again with the same target, is no step at all: it is neither applied, kept nor named.
//
// Names the command gave one file stay names of one file. Where one of them holds the very bytes
// of the project's file at its path (a `ln f f2`), the others become names of that file. Where
// the file is the overlay's copy of a project file of several names (root's overlay records
// which), the command saw every name of that file inside the project change with it: each of
// those names takes the command's file too; names outside the project never do, and without
// such a record a file the command changed lands at the names it wrote alone.
//
//   SameBytesFound found = compare_rewritten(root_fd, layer, report);      // same_bytes.hpp
//   std::vector<WriteStep> steps = plan_writes(run, layer, report, before, options, found, out);
//
// Blocking reads: worker threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/process/overlay.hpp"

#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/report_paths.hpp"
#include "vilmep/write_record/same_bytes.hpp"
#include "vilmep/write_record/write_report.hpp"

namespace vilmep {

// A folder the command renamed is taken from its old path (kTakeFolder) before any other step,
// so that whatever takes that path, or a path inside it, finds it free, and put at its new one
// (kPutFolder) where the report names it, after the folders above it.
// A kLink puts at its path another name of the project's file at `from` (whose identity then is
// `source`), in place of what the project holds there.
enum class StepKind {
  kTakeFolder,
  kMakeFolder,
  kSetMode,
  kPlace,
  kLink,
  kRemove,
  kRemoveFolder,
  kPutFolder,
  kKeep
};

// A file or link below a folder the command renamed: its path below the folder, and the bytes
// a copy of it takes (a regular file's size; 0 for a link).
struct MovedEntry {
  std::string path;
  std::uint64_t bytes = 0;
};

struct WriteStep {
  StepKind kind = StepKind::kKeep;
  // kTakeFolder, kPutFolder: the folder's new path.
  std::string path;
  mode_t mode = 0;
  // kPlace, kLink, kRemove, kSetMode, kTakeFolder: what the project must still hold there (none:
  // nothing).
  std::optional<EntryIdentity> expected;
  // kTakeFolder, kPutFolder: the folder's old path, and the files and links below it then; kLink:
  // the path of the file it is to be a name of.
  std::string from;
  // kLink: the file at `from`. With no `upper`, the command left no file of its own at the path
  // (another name of a file it changed): where the link cannot be made, the path stays as it is.
  std::optional<EntryIdentity> source;
  bool upper = true;
  std::vector<MovedEntry> moved;
  // kKeep: why, and whether the command's version is kept.
  std::string why;
  bool has_copy = false;
  // kPlace, kLink with no `expected`: whether the path held anything when the command began is
  // not known (its folder's names changed meanwhile); nothing holds it now. It lands as a new
  // name (where nothing has it), unless git tracks the path: then it existed, and is kept aside
  // (kMaybeThere).
  bool name_unsure = false;
};

// Why a command's file is kept aside where the project's file at its path was removed or renamed
// while the command ran.
inline constexpr std::string_view kMaybeThere =
    "changed while the command ran: removed or renamed meanwhile; that version stays";

// The steps that apply `report`, the report of the run's layer `layer` (by project paths), in
// order; what is refused is named in `out.refused` already.
std::vector<WriteStep> plan_writes(const CommandOverlay& run, const RunLayer& layer,
                                   const process::WriteReport& report, const ProjectStats& before,
                                   const ApplyOptions& options, const SameBytesFound& found,
                                   AppliedReport& out);

inline constexpr std::string_view kFolderChanged = "its folder changed while the command ran";
// Said of a folder's new path; {} is its old one.
inline constexpr std::string_view kNotMoved =
    "renamed from {}, which changed while the command ran; not moved";

// The same file as `expected`, whatever a rename did to its change time.
bool same_file(const std::optional<EntryIdentity>& now, const EntryIdentity& expected);

}  // namespace vilmep
