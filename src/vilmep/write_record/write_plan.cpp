#include "vilmep/write_record/write_plan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/process/overlay.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/write_record/linked_names.hpp"
#include "vilmep/write_record/repository_name.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kMadeMeanwhile =
    "made by someone else while the command ran; not removed";
constexpr std::string_view kUnknown = "what it held when the command began is not known";
constexpr std::string_view kModeNotSet = "changed while the command ran; its mode was not set";

logging::Logger& plan_log() {
  return logging::get_logger("vilmep.session");
}

bool same_name(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether a name of `path` is ".git": a repository's folder, or a file that names one.
bool has_repository_name(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (is_repository_name(path.substr(at, slash - at))) return true;
    at = slash + 1;
  }
  return false;
}

// What the names of one file of the command's (an inode of the upper folder) are to be.
struct FileGroup {
  // The project's file each of its names is to be, by a path of it and its identity then.
  std::optional<std::pair<std::string, EntryIdentity>> anchor;
  // The names of the project's file of several names it is a changed copy of that the report does
  // not write itself, each with its identity then: they take the command's file after the first
  // of its names (`placed`) lands; `ours` is the command's file.
  std::vector<std::pair<std::string, EntryIdentity>> other_names;
  std::string placed;
  EntryIdentity ours;
};

// Decides, entry by entry of the report, what applying it means.
class Planner {
 public:
  Planner(const CommandOverlay& run, const RunLayer& layer, const process::WriteReport& report,
          const ProjectStats& before, const ApplyOptions& options, const SameBytesFound& found,
          AppliedReport& out)
      : root_fd_(run.root_fd()),
        upper_fd_(layer.upper),
        layer_(layer),
        report_(report),
        before_(before),
        options_(options),
        out_(out),
        found_(found) {
    for (const process::WrittenEntry& entry : report.entries) {
      if (entry.kind != process::WrittenKind::kRemoved) in_upper_.emplace(entry.path, entry.kind);
      if (entry.kind == process::WrittenKind::kFile) names_of_[entry.inode].push_back(&entry);
      report_kinds_.emplace(entry.path, entry.kind);
    }
  }

  std::vector<WriteStep> plan() {
    take_renamed_folders();
    for (const process::WrittenEntry& entry : report_.entries)
      plan_entry(entry);
    return std::move(actions_);
  }

 private:
  void plan_entry(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    if (below_any(refused_folders_, path)) return;
    const bool folder = entry.kind == process::WrittenKind::kFolder ||
                        entry.kind == process::WrittenKind::kOpaqueFolder ||
                        entry.kind == process::WrittenKind::kRenamedFolder;
    if (const std::optional<std::string> why = refusal(entry)) {
      out_.refused.push_back({path, *why});
      if (folder) refused_folders_.insert(path);
      return;
    }
    if (below_any(blocked_folders_, path)) {
      if (folder) return;
      keep(path, std::string(kFolderChanged), entry.kind != process::WrittenKind::kRemoved);
      return;
    }
    switch (entry.kind) {
      case process::WrittenKind::kFile:
      case process::WrittenKind::kLink:
        return plan_file(entry);
      case process::WrittenKind::kFolder:
        return plan_folder(path, entry.mode);
      case process::WrittenKind::kOpaqueFolder:
        return plan_opaque_folder(path, entry.mode);
      case process::WrittenKind::kRemoved:
        return plan_removal(path);
      case process::WrittenKind::kRenamedFolder:
        return plan_put_folder(entry);
      case process::WrittenKind::kOther:
        return;  // refused above
    }
  }

  // Why the entry is never applied; none when it may be.
  std::optional<std::string> refusal(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    if (has_repository_name(path)) return "inside a repository's folder (.git)";
    if (same_name(path.substr(0, path.find('/')), VILMEP_DIR)) return "vilmep's own folder";
    if (same_name(path, PROJECT_RC_FILE)) return "vilmep's settings file for the project";
    for (const auto& [refused, why] : options_.refused_paths) {
      if (path == refused || is_below(path, refused)) return why;
      // A folder above one, removed, replaced or renamed, would take it along.
      if (entry.kind != process::WrittenKind::kFolder && is_below(refused, path))
        return fmt::format("it holds {}: {}", refused, why);
    }
    if (entry.kind == process::WrittenKind::kOther) {
      return fmt::format("{}, which is not applied", files::file_type_name(entry.mode));
    }
    if (entry.kind != process::WrittenKind::kRemoved && is_git_settings_file(path))
      return "git reads its settings from it";
    // Any file may be one of them (an include can name it): none is applied.
    if (!git_settings_problem_.empty() &&
        (entry.kind == process::WrittenKind::kFile || entry.kind == process::WrittenKind::kLink))
      return "which files git reads its settings from cannot be told: " + git_settings_problem_;
    if (const std::optional<std::string> held = held_at(path))
      if (std::optional<std::string> why = refused_file_at(*held)) return why;
    if (entry.kind == process::WrittenKind::kRenamedFolder) {
      const std::string& from = entry.origin;
      if (has_repository_name(from)) return "renamed from a repository's folder (.git)";
      if (same_name(from.substr(0, from.find('/')), VILMEP_DIR))
        return "renamed from vilmep's own folder";
      for (const auto& [refused, why] : options_.refused_paths) {
        if (from == refused || is_below(from, refused)) return why;
        if (is_below(refused, from))
          return fmt::format("renamed from a folder holding {}: {}", refused, why);
      }
    }
    if (entry.kind != process::WrittenKind::kRemoved && makes_repository_folder(path)) {
      const std::string folder(parent_folder(path));
      return fmt::format("it would make {} a folder git takes for a repository",
                         folder.empty() ? "the project root" : folder);
    }
    // Its settings, hooks and the rest are git's own, whatever the folder's name.
    if (entry.kind != process::WrittenKind::kRemoved) {
      if (const std::optional<std::string> folder = repository_folder_above(path))
        return fmt::format("inside {}, a folder git takes for a repository", *folder);
    }
    return std::nullopt;
  }

  // Whether `path` is, or lies below, a path never applied (ApplyOptions::refused_paths).
  bool refused_path(std::string_view path) const {
    return std::any_of(options_.refused_paths.begin(), options_.refused_paths.end(),
                       [&](const auto& refused) {
                         return path == refused.first || is_below(path, refused.first);
                       });
  }

  bool is_refused_file(const EntryIdentity& file) const {
    return options_.refused_files.contains({file.device, file.inode});
  }

  // Why the project's entry at `held` now is a file refused by what it is, whatever its name
  // (ApplyOptions::refused_files); none when it is not one.
  std::optional<std::string> refused_file_at(const std::string& held) const {
    if (options_.refused_files.empty()) return std::nullopt;
    const std::optional<EntryIdentity> now = entry_identity(root_fd_, held);
    if (!now) return std::nullopt;
    const auto found = options_.refused_files.find({now->device, now->inode});
    if (found == options_.refused_files.end()) return std::nullopt;
    return found->second;
  }

  bool is_git_settings_file(const std::string& path) {
    if (!git_settings_) {
      git_settings_.emplace();
      if (options_.git_settings_files) {
        try {
          for (std::string& file : options_.git_settings_files())
            git_settings_->insert(std::move(file));
        } catch (const std::exception& e) {
          plan_log().warning("Cannot tell which files git reads its settings from: {}", e.what());
          const std::string_view what = e.what();
          git_settings_problem_ = text::strip_control_sequences(what.substr(0, what.find('\n')));
          if (git_settings_problem_.empty()) git_settings_problem_ = "git failed";
        }
      }
    }
    return git_settings_->contains(path);
  }

  // Whether making `path` would leave its folder holding what git takes for a repository's own
  // folder.
  bool makes_repository_folder(const std::string& path) {
    const std::string name = name_of(path);
    if (!same_name(name, "HEAD") && !same_name(name, "objects") && !same_name(name, "refs") &&
        !same_name(name, "commondir")) {
      return false;
    }
    return holds_repository_shape(std::string(parent_folder(path)));
  }

  // Whether the folder `folder` ("" for the root) holds what git takes for a repository's own
  // folder: HEAD, and either commondir or objects and refs, each made by the command or held by
  // the project (below a folder the command renamed, at the folder's old path).
  bool holds_repository_shape(const std::string& folder) {
    const auto has = [&](std::string_view wanted) {
      const std::string there =
          folder.empty() ? std::string(wanted) : folder + "/" + std::string(wanted);
      if (in_upper_.contains(there)) return true;
      const std::optional<std::string> held = held_at(there);
      return held && entry_identity(root_fd_, *held).has_value();
    };
    return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
  }

  // The nearest folder above `path` (the root aside) that git takes for a repository's own
  // folder; none. Each folder is judged once for the report.
  std::optional<std::string> repository_folder_above(std::string_view path) {
    for (std::string_view folder = parent_folder(path); !folder.empty();
         folder = parent_folder(folder)) {
      auto judged = repository_shaped_.find(folder);
      if (judged == repository_shaped_.end()) {
        const std::string name(folder);
        judged = repository_shaped_.emplace(name, holds_repository_shape(name)).first;
      }
      if (judged->second) return judged->first;
    }
    return std::nullopt;
  }

  void keep(const std::string& path, std::string why, bool has_copy) {
    actions_.push_back(
        {.kind = StepKind::kKeep, .path = path, .why = std::move(why), .has_copy = has_copy});
  }

  // Where the project holds now what the command saw at `path` when it began: `path` itself,
  // or, below a folder it renamed, the same path below the folder's old path. None where the
  // command saw nothing: what was there is taken away with a folder it renamed.
  std::optional<std::string> held_at(std::string_view path) const {
    std::string held(path);
    std::size_t origin_size = 0;
    for (std::size_t end = path.size(); end != std::string_view::npos && end > 0;
         end = path.rfind('/', end - 1)) {
      const auto renamed = renamed_.find(path.substr(0, end));
      if (renamed == renamed_.end()) continue;
      held = renamed->second + std::string(path.substr(end));
      origin_size = renamed->second.size();
      break;
    }
    for (std::size_t end = held.size(); end != std::string::npos && end > origin_size;
         end = held.rfind('/', end - 1)) {
      if (taken_.contains(held.substr(0, end))) return std::nullopt;
      if (end == 0) break;
    }
    return held;
  }

  // Takes each folder the command renamed from its old path first, inner folders before those
  // holding them: only where it is still the folder the command began with.
  void take_renamed_folders() {
    std::vector<const process::WrittenEntry*> renamed;
    for (const process::WrittenEntry& entry : report_.entries) {
      if (entry.kind != process::WrittenKind::kRenamedFolder) continue;
      const std::optional<EntryIdentity> then = before_.at(entry.origin);
      const std::optional<EntryIdentity> now = entry_identity(root_fd_, entry.origin);
      if (refusal(entry) || !before_.known(entry.origin) || !then || !S_ISDIR(then->mode) ||
          then->changed || !now || now->device != then->device || now->inode != then->inode ||
          taken_.contains(entry.origin)) {
        left_.insert(entry.origin);
        continue;
      }
      renamed.push_back(&entry);
      renamed_.emplace(entry.path, entry.origin);
      taken_.insert(entry.origin);
    }
    std::sort(renamed.begin(), renamed.end(),
              [](const auto* a, const auto* b) { return a->origin > b->origin; });
    for (const process::WrittenEntry* entry : renamed) {
      actions_.push_back({.kind = StepKind::kTakeFolder,
                          .path = entry->path,
                          .expected = before_.at(entry->origin),
                          .from = entry->origin});
    }
  }

  // Puts a folder the command renamed at its new path, in place of what the project held there.
  void plan_put_folder(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    const auto renamed = renamed_.find(path);
    if (renamed == renamed_.end()) {
      blocked_folders_.insert(path);
      return keep(path, fmt::format(fmt::runtime(kNotMoved), entry.origin), false);
    }
    const std::string& from = renamed->second;
    std::optional<std::string> replaced;
    if (const std::optional<std::string> folder = held_at(parent_folder(path)))
      replaced = folder->empty() ? name_of(path) : *folder + "/" + name_of(path);
    if (replaced && !taken_.contains(*replaced)) {
      if (!before_.known(*replaced)) {
        blocked_folders_.insert(path);
        return keep(path, std::string(kUnknown), false);
      }
      if (const std::optional<EntryIdentity> then = before_.at(*replaced)) {
        if (S_ISDIR(then->mode)) {
          plan_removal_below(path, *replaced, /*including_folder=*/true, /*made_again=*/false);
        } else {
          actions_.push_back({.kind = StepKind::kRemove, .path = path, .expected = then});
        }
      }
    }
    actions_.push_back(
        {.kind = StepKind::kPutFolder, .path = path, .from = from, .moved = files_below(from)});
    const std::optional<EntryIdentity> then = before_.at(from);
    if (then && (entry.mode & 07777) != (then->mode & 07777)) {
      if (then->changed) return keep(path, std::string(kModeNotSet), false);
      actions_.push_back(
          {.kind = StepKind::kSetMode, .path = path, .mode = entry.mode, .expected = then});
    }
  }

  // The files and links below the project's folder `folder` when the command began, below it, in
  // path order.
  std::vector<MovedEntry> files_below(const std::string& folder) const {
    std::vector<MovedEntry> found;
    for (const auto& [path, then] : before_.below(folder)) {
      if (!S_ISDIR(then.mode)) found.push_back({path.substr(folder.size() + 1), then.file_bytes()});
    }
    return found;
  }

  void plan_file(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    const std::optional<std::string> held = held_at(path);
    std::optional<EntryIdentity> then;
    bool unsure = false;
    if (held) {
      if (!before_.known(*held)) return keep(path, std::string(kUnknown), true);
      then = before_.at(*held);
      if (then && S_ISDIR(then->mode)) {
        // The command removed a folder and made a file in its place.
        plan_removal_below(path, *held, /*including_folder=*/true, /*made_again=*/true);
        then.reset();
      } else if (then && then->changed && then->inode == 0 && !entry_identity(root_fd_, *held)) {
        // Gone now from a folder whose names changed meanwhile (anyone's new, removed or renamed
        // names there): the name is judged by itself. A file the command wrote into was there
        // when it began (the overlay copied it up), and someone removed or renamed it since.
        if (copied_up(path)) return keep(path, std::string(kMaybeThere), true);
        // Else a new name, placed only where nothing has it (and not where git tracks it).
        then.reset();
        unsure = true;
      }
    }
    if (entry.kind == process::WrittenKind::kLink) {
      if (then && held && same_content(entry, *held, *then)) return;
      actions_.push_back(
          {.kind = StepKind::kPlace, .path = path, .expected = then, .name_unsure = unsure});
      return;
    }
    FileGroup& group = group_of(entry);
    if (group.anchor) {
      const auto& [from, file] = *group.anchor;
      if (then && then->device == file.device && then->inode == file.inode) return;
      actions_.push_back({.kind = StepKind::kLink,
                          .path = path,
                          .expected = then,
                          .from = from,
                          .source = file,
                          .name_unsure = unsure});
      return;
    }
    actions_.push_back(
        {.kind = StepKind::kPlace, .path = path, .expected = then, .name_unsure = unsure});
    if (!group.placed.empty()) return;
    // The first of its names to land: the other names of the project's file it changed follow it.
    group.placed = path;
    for (const auto& [name, identity] : group.other_names) {
      actions_.push_back({.kind = StepKind::kLink,
                          .path = name,
                          .expected = identity,
                          .from = path,
                          .source = group.ours,
                          .upper = false});
    }
  }

  // Whether the command's file at `path` is the overlay's copy of a file the project held (one
  // the command wrote into, not one it made).
  bool copied_up(const std::string& path) const {
    try {
      const files::UniqueFd folder = files::open_beneath(
          upper_fd_, parent_folder(layer_path(layer_, path)), O_RDONLY | O_DIRECTORY);
      return process::is_copied_up(folder.get(), name_of(path));
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Whether the command's entry `written` holds what the project holds at `held` now, which is
  // still `then` (a regular file or a link): the same bytes and mode, or the same target.
  bool same_content(const process::WrittenEntry& written, const std::string& held,
                    const EntryIdentity& then) const {
    // Most that a command writes differ in size from what the project holds: the report says so.
    if ((!S_ISREG(then.mode) && !S_ISLNK(then.mode)) || written.size != then.size ||
        written.mode != then.mode) {
      return false;
    }
    if (held == written.path) {
      const auto answer = found_.find(held);
      if (answer != found_.end() && answer->second.project == then) return answer->second.same;
    }
    const std::string& path = written.path;
    const std::optional<EntryIdentity> ours = entry_identity(upper_fd_, layer_path(layer_, path));
    if (!ours || ours->size != then.size || ours->mode != then.mode ||
        entry_identity(root_fd_, held) != then)
      return false;
    try {
      if (S_ISLNK(then.mode)) {
        const files::UniqueFd theirs =
            files::open_beneath(root_fd_, parent_folder(held), O_RDONLY | O_DIRECTORY);
        const files::UniqueFd mine = files::open_beneath(
            upper_fd_, parent_folder(layer_path(layer_, path)), O_RDONLY | O_DIRECTORY);
        std::string a(static_cast<std::size_t>(then.size) + 1, '\0');
        std::string b(a.size(), '\0');
        return ::readlinkat(theirs.get(), name_of(held).c_str(), a.data(), a.size()) == then.size &&
               ::readlinkat(mine.get(), name_of(path).c_str(), b.data(), b.size()) == then.size &&
               a == b;
      }
      const files::UniqueFd theirs =
          files::open_beneath(root_fd_, held, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      const files::UniqueFd mine = files::open_beneath(upper_fd_, layer_path(layer_, path),
                                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
      // Nothing changed it while it was read.
      return same_bytes(mine.get(), theirs.get(), then.size) &&
             same_marks(mine.get(), theirs.get(), before_.moment_ns()) &&
             entry_identity(root_fd_, held) == then;
    } catch (const std::exception&) {
      return false;
    }
  }

  // What the names of the command's file `entry` (an inode of the upper folder) are to be, decided
  // at its first name.
  FileGroup& group_of(const process::WrittenEntry& entry) {
    const auto [at, added] = groups_.try_emplace(entry.inode);
    FileGroup& group = at->second;
    if (!added) return group;
    const std::vector<const process::WrittenEntry*>& names = names_of_[entry.inode];
    // Root's overlay links its copy of a file of several names into its index as well.
    if (entry.links > names.size() && copy_of_linked_file(entry, group)) return group;
    for (const process::WrittenEntry* name : names) {
      if (refusal(*name) || held_at(name->path) != name->path || !before_.known(name->path))
        continue;
      const std::optional<EntryIdentity> then = before_.at(name->path);
      if (then && S_ISREG(then->mode) && !is_refused_file(*then) &&
          same_content(*name, name->path, *then)) {
        group.anchor.emplace(name->path, *then);
        break;
      }
    }
    return group;
  }

  // Where the command's file `entry` is the overlay's copy of a project file of several names,
  // notes in `group` what the names of that file in the project become: names of it still, where
  // the command left its bytes and mode as they were; else, where the command changed it, names of
  // the command's file, as the command saw them. False where the overlay names no such file.
  bool copy_of_linked_file(const process::WrittenEntry& entry, FileGroup& group) {
    std::optional<std::string> handle;
    try {
      const files::UniqueFd folder = files::open_beneath(
          upper_fd_, parent_folder(layer_path(layer_, entry.path)), O_RDONLY | O_DIRECTORY);
      handle = process::copied_up_from(folder.get(), name_of(entry.path));
    } catch (const std::system_error&) {
      return false;
    }
    if (!handle) return false;
    // A handle names a file of its own file system alone: the layer's lower folder's.
    const files::UniqueFd lower = lower_folder();
    struct stat lower_status {};
    if (!lower || ::fstat(lower.get(), &lower_status) != 0) return false;
    const files::UniqueFd original(process::open_copied_up_original(lower.get(), *handle));
    struct stat status {};
    if (!original || ::fstat(original.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_dev != lower_status.st_dev)
      return false;
    const EntryIdentity file = EntryIdentity::of(status);
    // No other name of vilmep's or git's own files takes what a command wrote, nor is made.
    if (is_refused_file(file)) return false;
    std::vector<std::pair<std::string, EntryIdentity>> names;
    for (const std::string& path : linked_names().names(file.device, file.inode)) {
      // A name in a repository's folder, vilmep's own or a path never applied is not the
      // project's to change.
      if (has_repository_name(path) || same_name(path.substr(0, path.find('/')), VILMEP_DIR) ||
          refused_path(path))
        continue;
      const std::optional<EntryIdentity> then =
          before_.known(path) ? before_.at(path) : std::nullopt;
      if (then && then->device == file.device && then->inode == file.inode && !then->changed)
        names.emplace_back(path, *then);
    }
    if (names.empty()) return false;
    const std::optional<EntryIdentity> ours =
        entry_identity(upper_fd_, layer_path(layer_, entry.path));
    if (!ours) return false;
    group.ours = *ours;
    bool same = ours->size == file.size && ours->mode == file.mode;
    if (same) {
      try {
        // The original is open for its path alone: it is read through that descriptor's link.
        const files::UniqueFd theirs(
            ::open(("/proc/self/fd/" + std::to_string(original.get())).c_str(),
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        const files::UniqueFd mine = files::open_beneath(upper_fd_, layer_path(layer_, entry.path),
                                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        same = theirs && same_bytes(mine.get(), theirs.get(), file.size);
      } catch (const std::system_error&) {
        same = false;
      }
    }
    const auto is_member = [&](const std::string& path) {
      return std::any_of(names_of_[entry.inode].begin(), names_of_[entry.inode].end(),
                         [&](const process::WrittenEntry* member) { return member->path == path; });
    };
    for (const auto& name : names) {
      // The file stays at its own names the command left as they were: any is the anchor.
      if (same && is_member(name.first)) {
        group.anchor = name;
        return true;
      }
      if (touched_by_report(name.first)) continue;
      if (same) {
        group.anchor = name;
        return true;
      }
      group.other_names.push_back(name);
    }
    return true;
  }

  // Whether the report writes `path` or a folder above it other than by writing below it.
  bool touched_by_report(std::string_view path) const {
    for (std::size_t end = path.size(); end != std::string_view::npos && end > 0;
         end = path.rfind('/', end - 1)) {
      const std::string_view at = path.substr(0, end);
      const auto kind = report_kinds_.find(at);
      if (kind != report_kinds_.end() && kind->second != process::WrittenKind::kFolder) return true;
      if (taken_.contains(at) || left_.contains(at)) return true;
    }
    return false;
  }

  // The files of several names below the layer's lower folder, found once for the plan, by
  // project paths.
  const LinkedNames& linked_names() {
    if (!linked_names_) {
      const files::UniqueFd lower = lower_folder();
      linked_names_.emplace(lower ? LinkedNames::find(lower.get(), {.prefix = layer_.at})
                                  : LinkedNames());
    }
    return *linked_names_;
  }

  // The project folder the layer shows, opened; none when it cannot be.
  files::UniqueFd lower_folder() const {
    if (layer_.at.empty()) return files::UniqueFd(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    try {
      return files::open_beneath(root_fd_, layer_.at, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error&) {
      return {};
    }
  }

  void plan_folder(const std::string& path, mode_t mode) {
    const std::optional<std::string> held = held_at(path);
    if (!held) {
      actions_.push_back({.kind = StepKind::kMakeFolder, .path = path, .mode = mode});
      return;
    }
    const std::optional<EntryIdentity> then = before_.at(*held);
    const std::optional<EntryIdentity> now = entry_identity(root_fd_, *held);
    if (then && S_ISDIR(then->mode)) {
      if (!now || now->device != then->device || now->inode != then->inode) {
        blocked_folders_.insert(path);
        return;
      }
      if ((mode & 07777) == (then->mode & 07777)) return;
      // Changed since the command began (what it holds, or its mode): its mode then is not known.
      if (then->changed) return keep(path, std::string(kModeNotSet), false);
      actions_.push_back(
          {.kind = StepKind::kSetMode, .path = path, .mode = mode, .expected = then});
      return;
    }
    // Gone now from a folder whose names changed meanwhile: made (what goes in it is judged
    // entry by entry).
    const bool unknown_gone = then && then->changed && then->inode == 0 && !now;
    if ((then && !unknown_gone) || (now && !S_ISDIR(now->mode))) {
      blocked_folders_.insert(path);
      return;
    }
    if (!now) actions_.push_back({.kind = StepKind::kMakeFolder, .path = path, .mode = mode});
  }

  // A folder that replaced whatever was at `path`: what the project held below it goes.
  void plan_opaque_folder(const std::string& path, mode_t mode) {
    const std::optional<std::string> held = held_at(path);
    if (!held) return plan_folder(path, mode);
    const std::optional<EntryIdentity> then = before_.at(*held);
    if (!before_.known(*held) || (!then && entry_identity(root_fd_, *held))) {
      blocked_folders_.insert(path);
      return;
    }
    if (then && then->changed && then->inode == 0) {
      // Gone now from a folder whose names changed meanwhile: made anew, as a new folder is.
      if (!entry_identity(root_fd_, *held)) return plan_folder(path, mode);
      blocked_folders_.insert(path);
      return;
    }
    if (then && S_ISDIR(then->mode)) {
      plan_removal_below(path, *held, /*including_folder=*/false, /*made_again=*/true);
      plan_folder(path, mode);
      return;
    }
    if (then) actions_.push_back({.kind = StepKind::kRemove, .path = path, .expected = then});
    actions_.push_back({.kind = StepKind::kMakeFolder, .path = path, .mode = mode});
  }

  void plan_removal(const std::string& path) {
    const std::optional<std::string> held = held_at(path);
    // Taken away with a folder the command renamed, or left where a rename was not applied.
    if (!held || taken_.contains(*held) || left_.contains(*held)) return;
    if (!before_.known(*held)) return keep(path, std::string(kUnknown) + "; not removed", false);
    const std::optional<EntryIdentity> then = before_.at(*held);
    if (!then) return keep(path, std::string(kMadeMeanwhile), false);
    if (S_ISDIR(then->mode))
      return plan_removal_below(path, *held, /*including_folder=*/true, /*made_again=*/true);
    actions_.push_back({.kind = StepKind::kRemove, .path = path, .expected = then});
  }

  // Removes what the project held below `folder` when the command began (at `held` then), but
  // for what the command made again there (`made_again`) and what a rename takes away,
  // children before their folders.
  void plan_removal_below(const std::string& folder, const std::string& held, bool including_folder,
                          bool made_again) {
    const std::vector<std::pair<std::string, EntryIdentity>> below = before_.below(held);
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      const std::string path = folder + it->first.substr(held.size());
      const EntryIdentity& then = it->second;
      if (taken_.contains(it->first) || left_.contains(it->first) || below_any(taken_, it->first) ||
          below_any(left_, it->first) || (made_again && in_upper_.contains(path)) ||
          !removal_planned_.insert(path).second) {
        continue;
      }
      if (has_repository_name(path)) {
        out_.refused.push_back({path, "inside a repository's folder (.git); not removed"});
        continue;
      }
      if (refused_path(path)) {
        out_.refused.push_back({path, "never changed by a command; not removed"});
        continue;
      }
      if (std::optional<std::string> why = refused_file_at(it->first)) {
        out_.refused.push_back({path, *why + "; not removed"});
        continue;
      }
      if (S_ISDIR(then.mode)) {
        actions_.push_back({.kind = StepKind::kRemoveFolder, .path = path});
      } else {
        actions_.push_back({.kind = StepKind::kRemove, .path = path, .expected = then});
      }
    }
    if (including_folder && removal_planned_.insert(folder).second)
      actions_.push_back({.kind = StepKind::kRemoveFolder, .path = folder});
  }

  int root_fd_;
  int upper_fd_;
  RunLayer layer_;
  const process::WriteReport& report_;
  const ProjectStats& before_;
  const ApplyOptions& options_;
  AppliedReport& out_;
  const SameBytesFound& found_;
  std::map<std::string, process::WrittenKind> in_upper_;
  std::map<std::string, process::WrittenKind, std::less<>> report_kinds_;
  // The folders judged by repository_folder_above, and whether git takes each for a repository's.
  std::map<std::string, bool, std::less<>> repository_shaped_;
  // The report's files by their inode in the upper folder, and what each is to be.
  std::map<std::uint64_t, std::vector<const process::WrittenEntry*>> names_of_;
  std::map<std::uint64_t, FileGroup> groups_;
  std::optional<LinkedNames> linked_names_;
  std::optional<std::set<std::string>> git_settings_;
  // Why they could not be listed; "" when they were.
  std::string git_settings_problem_;
  std::set<std::string, std::less<>> refused_folders_;
  std::set<std::string, std::less<>> blocked_folders_;
  std::set<std::string> removal_planned_;
  // The folders the command renamed that are moved, by new path: their old paths; those taken
  // away, and those renamed but left where they are.
  std::map<std::string, std::string, std::less<>> renamed_;
  std::set<std::string, std::less<>> taken_;
  std::set<std::string, std::less<>> left_;
  std::vector<WriteStep> actions_;
};

}  // namespace

bool same_file(const std::optional<EntryIdentity>& now, const EntryIdentity& expected) {
  return now && now->device == expected.device && now->inode == expected.inode &&
         now->size == expected.size && now->mtime_ns == expected.mtime_ns;
}

std::vector<WriteStep> plan_writes(const CommandOverlay& run, const RunLayer& layer,
                                   const process::WriteReport& report, const ProjectStats& before,
                                   const ApplyOptions& options, const SameBytesFound& found,
                                   AppliedReport& out) {
  return Planner(run, layer, report, before, options, found, out).plan();
}

}  // namespace vilmep
