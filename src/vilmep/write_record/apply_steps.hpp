// Carrying out the steps of a command's write report (write_plan.hpp), one layer of its overlay
// after the other: each step through open folders that follow no link, each entry checked once
// more right before it is renamed, every change of a project folder's names noted as this
// process's own (own_folder_changes.hpp), every swap noted in the run's journal first
// (dead_runs.hpp). What applying replaces or removes is kept in the run's kept folder; what could
// not land is kept in its `unapplied` folder (write_report.hpp says what the caller sees).
//
// An entry moves by rename where it lies on the file system of the folder it goes to; where it
// does not (an upper folder in memory, a file system mounted inside the project), it is copied
// there first under a name of the run's own (cross_device.hpp): in the run's folder where that
// lies on the same file system, else beside the entry in the project's folder. What a step
// replaces on a file system other than the kept folder's is copied into the kept folder before
// it is swapped out. Where the file system cannot swap two names at once or rename without
// replacing (renameat2 answers EINVAL: FUSE, NFS), the apply does without (replace_steps.cpp,
// base/files renames.hpp); a file a running program holds open is written in place.
//
//   StepApplier applier(run, out, uncopied, group);
//   applier.use_layer(layer);
//   for (const WriteStep& step : steps) applier.apply(step);
//   applier.finish();
//
// Blocking: worker threads; one apply of a project at a time (the caller's lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files/unique_fd.hpp"
#include "base/process/open_holders.hpp"

#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/dead_runs.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/write_plan.hpp"
#include "vilmep/write_record/write_report.hpp"

namespace vilmep {

class StepApplier {
 public:
  // `uncopied`: the paths whose replaced or removed entry is not kept; `restorable`: those whose
  // kept copy git can give back or ignores, which the run's list names (kRestorableList);
  // `group`: the goal the run's kept folder belongs to (kept_copies.hpp).
  StepApplier(CommandOverlay& run, AppliedReport& out, std::set<std::string> uncopied,
              std::set<std::string> restorable, std::string group);

  // The layer whose steps follow.
  void use_layer(const RunLayer& layer);

  // Carries out `step`; what fails is named in the report, never thrown.
  void apply(const WriteStep& step);

  // Names `step` as failed for `why` (the project's entry left as it was), keeping the command's
  // version where it has one.
  void fail(const WriteStep& step, const std::string& why);

  // Puts back each folder taken from its old path and never put at its new one, and writes the
  // run's list of the kept copies git can give back or ignores.
  void finish();

  // Whether the run kept a copy git can give back or ignores (its list names it).
  bool kept_restorable() const { return !restorable_list_.empty(); }

  // The programs that hold open the project's files the steps replace (open_holders.hpp): such a
  // file with no other name is written in place, after a whole copy is kept, so that what they
  // write next lands in the project's file; one with other names is replaced, and said.
  void use_holders(std::map<process::FileId, std::vector<process::Holder>> holders) {
    holders_ = std::move(holders);
  }

 private:
  static constexpr std::string_view kReplacedFolder = "replaced";
  static constexpr std::string_view kChanged = "changed while the command ran; that version stays";

  // A folder of the run's own (in its upper or kept folder, which nobody else changes while the
  // apply runs) that the last step used, so that the entries of one folder open it once.
  struct OpenFolder {
    std::string path;
    files::UniqueFd fd;
  };

  // Where an entry waits on its way into or out of the project: a folder and a name there, and
  // how the journal names it (a path of the run's folder, or "project:" and a project path).
  struct Place {
    int dir = -1;
    std::string name;
    std::string journal;
    files::UniqueFd owned;  // `dir` where it is a project folder opened for the place
  };

  // A step about to put the command's version, waiting at `from`, in place of the project's
  // entry `name` of the open project folder `real` (at `folder`), which still is `expected`.
  // `plain`: `from` is the upper folder's own entry; `drop_staged` removes what waits at `from`.
  struct Swap {
    const WriteStep& step;
    int real = -1;
    std::string name;
    std::string_view folder;
    const Place& from;
    bool plain = false;
    EntryIdentity expected;
    std::function<void()> drop_staged;
  };

  [[noreturn]] static void fail_with(int error, const std::string& path);

  files::UniqueFd real_folder(std::string_view path) const;
  int upper_folder(std::string_view path);
  static int reopened(OpenFolder& last, int base, std::string_view relative, bool make);
  int kept_below(std::string_view which, std::string_view path);
  int kept_folder(std::string_view which);
  int run_folder(std::string_view which);
  Place place_near(int near, std::string_view near_path, std::string_view kind);
  std::string shown(const Place& place) const;

  void keep(const std::string& path, const std::string& why, bool has_copy);
  void keep_copy(const std::string& path);
  void landed(const std::string& path, ChangeKind kind);
  void kept_replaced(const std::string& path);
  void landed_at(int real, const std::string& name, const std::string& path, ChangeKind kind);
  void held_in_run(const std::string& path, const Place& place, int error);

  void take_folder(const WriteStep& step);
  void put_folder(const WriteStep& step);
  bool give_back(const std::string& from, const Place& place);
  void unlink_place(const Place& place, std::string_view near_path);
  void make_folder(const WriteStep& step);
  void set_folder_mode(int real, const std::string& name,
                       const std::optional<EntryIdentity>& expected, mode_t mode,
                       const std::string& path);
  void set_mode(const WriteStep& step);
  void place(const WriteStep& step);
  // replace_steps.cpp: the ways a command's file replaces the project's.
  void replace(const Swap& swap);
  void replace_by_rename(const Swap& swap, bool copied, bool elsewhere, int into);
  void replaced(const Swap& swap, int old, int into, bool copied);
  const std::vector<process::Holder>* holders_of(const EntryIdentity& file) const;
  bool fits_in_place(const Swap& swap) const;
  bool write_in_place(const Swap& swap, bool copied, int into);
  void say_held(const std::string& path, const std::vector<process::Holder>& holders, int old,
                int into, const std::string& name);
  std::optional<Place> staged_link(const WriteStep& step, int real, std::string_view folder);
  Place staged_copy(const WriteStep& step, int real, std::string_view folder);
  void remove(const WriteStep& step);
  void remove_folder(const WriteStep& step);

  void make_plain(int upper_fd, const std::string& name, const std::string& path);
  std::optional<EntryIdentity> expected_of(const WriteStep& step) const;
  void changed_file(const EntryIdentity& then, int fd);
  void left_other_names(const EntryIdentity& then, int fd, int into, const std::string& name,
                        const std::string& path);
  void detach_kept(int into, const std::string& name, const std::string& path);

  CommandOverlay& run_;
  AppliedReport& out_;
  std::set<std::string> uncopied_;
  std::set<std::string> restorable_;
  // The kept copies of `restorable_` paths, for the run's list.
  std::string restorable_list_;
  std::string group_;
  RunJournal journal_;
  RunLayer layer_;
  // What was to be removed and was not.
  std::set<std::string> unremoved_;
  std::string kept_name_;
  files::UniqueFd kept_fd_;
  files::UniqueFd replaced_fd_;
  files::UniqueFd unapplied_fd_;
  // The run's own folders by what they hold (stage, moving, discarded).
  std::map<std::string, files::UniqueFd, std::less<>> run_folders_;
  OpenFolder upper_below_;
  OpenFolder replaced_below_;
  OpenFolder unapplied_below_;
  // The folders taken from their old paths and not yet put at their new ones: where each waits.
  std::map<std::string, Place> taken_;
  unsigned slots_ = 0;
  // What each file this apply placed is, by its path: the source of names that follow it.
  std::map<std::string, EntryIdentity> landed_as_;
  // The files of several names this apply changed, by device and inode: what they were when the
  // command began, and what the apply left.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::pair<EntryIdentity, EntryIdentity>>
      changed_files_;
  std::map<process::FileId, std::vector<process::Holder>> holders_;
};

}  // namespace vilmep
