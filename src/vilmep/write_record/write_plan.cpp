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
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kMadeMeanwhile =
    "made by someone else while the command ran; not removed";
constexpr std::string_view kUnknown = "what it held when the command began is not known";
constexpr std::string_view kMaybeThere =
    "changed while the command ran, or new in a folder that changed meanwhile";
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
    if (same_name(path.substr(at, slash - at), ".git")) return true;
    at = slash + 1;
  }
  return false;
}

// Whether a folder above `path` is one of `folders`: each folder above is looked up, so that a
// report of many such folders costs no more per entry than one.
bool below_any(const std::set<std::string, std::less<>>& folders, std::string_view path) {
  for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

// Reads `size` bytes of `fd` into `into`; false at an early end.
bool read_whole(int fd, char* into, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the command's entry `path` in the upper folder holds what the project holds there now,
// which is still `then` (a regular file or a link): the same bytes and mode, or the same target.
bool same_content(int upper_fd, int root_fd, const std::string& path, const EntryIdentity& then) {
  if (!S_ISREG(then.mode) && !S_ISLNK(then.mode)) return false;
  const std::optional<EntryIdentity> now = entry_identity(root_fd, path);
  const std::optional<EntryIdentity> written = entry_identity(upper_fd, path);
  if (!now || !written || *now != then || written->size != then.size ||
      (written->mode & S_IFMT) != (then.mode & S_IFMT) ||
      (written->mode & 07777) != (then.mode & 07777)) {
    return false;
  }
  try {
    if (S_ISLNK(then.mode)) {
      const files::UniqueFd theirs =
          files::open_beneath(root_fd, parent_folder(path), O_RDONLY | O_DIRECTORY);
      const files::UniqueFd ours =
          files::open_beneath(upper_fd, parent_folder(path), O_RDONLY | O_DIRECTORY);
      const std::string name = name_of(path);
      std::string a(static_cast<std::size_t>(then.size) + 1, '\0');
      std::string b(a.size(), '\0');
      return ::readlinkat(theirs.get(), name.c_str(), a.data(), a.size()) == then.size &&
             ::readlinkat(ours.get(), name.c_str(), b.data(), b.size()) == then.size && a == b;
    }
    const files::UniqueFd theirs = files::open_beneath(root_fd, path, O_RDONLY | O_NOFOLLOW);
    const files::UniqueFd ours = files::open_beneath(upper_fd, path, O_RDONLY | O_NOFOLLOW);
    std::vector<char> a(std::size_t{1} << 20);
    std::vector<char> b(a.size());
    for (std::int64_t left = then.size; left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, a.size()));
      if (!read_whole(theirs.get(), a.data(), want) || !read_whole(ours.get(), b.data(), want) ||
          std::memcmp(a.data(), b.data(), want) != 0) {
        return false;
      }
      left -= static_cast<std::int64_t>(want);
    }
    // Nothing changed it while it was read.
    return entry_identity(root_fd, path) == then;
  } catch (const std::exception&) {
    return false;
  }
}

// Decides, entry by entry of the report, what applying it means.
class Planner {
 public:
  Planner(const CommandOverlay& run, const process::WriteReport& report, const ProjectStats& before,
          const ApplyOptions& options, AppliedReport& out)
      : root_fd_(run.root_fd()),
        upper_fd_(run.upper_fd()),
        report_(report),
        before_(before),
        options_(options),
        out_(out) {
    for (const process::WrittenEntry& entry : report.entries)
      if (entry.kind != process::WrittenKind::kRemoved) in_upper_.emplace(entry.path, entry.kind);
  }

  std::vector<WriteStep> plan() {
    for (const process::WrittenEntry& entry : report_.entries)
      plan_entry(entry);
    return std::move(actions_);
  }

 private:
  void plan_entry(const process::WrittenEntry& entry) {
    const std::string& path = entry.path;
    if (below_any(refused_folders_, path)) return;
    const bool folder = entry.kind == process::WrittenKind::kFolder ||
                        entry.kind == process::WrittenKind::kOpaqueFolder;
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
        return plan_file(path);
      case process::WrittenKind::kFolder:
        return plan_folder(path, entry.mode);
      case process::WrittenKind::kOpaqueFolder:
        return plan_opaque_folder(path, entry.mode);
      case process::WrittenKind::kRemoved:
        return plan_removal(path);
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
    for (const auto& [refused, why] : options_.refused_paths)
      if (path == refused || is_below(path, refused)) return why;
    if (entry.kind == process::WrittenKind::kOther) {
      return fmt::format("{}, which is not applied", files::file_type_name(entry.mode));
    }
    if (entry.kind != process::WrittenKind::kRemoved && is_git_settings_file(path))
      return "git reads its settings from it";
    // Any file may be one of them (an include can name it): none is applied.
    if (!git_settings_problem_.empty() &&
        (entry.kind == process::WrittenKind::kFile || entry.kind == process::WrittenKind::kLink))
      return "which files git reads its settings from cannot be told: " + git_settings_problem_;
    if (entry.kind != process::WrittenKind::kRemoved && makes_repository_folder(path)) {
      const std::string folder(parent_folder(path));
      return fmt::format("it would make {} a folder git takes for a repository",
                         folder.empty() ? "the project root" : folder);
    }
    return std::nullopt;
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
  // folder: HEAD, and either commondir or objects and refs.
  bool makes_repository_folder(const std::string& path) {
    const std::string name = name_of(path);
    if (!same_name(name, "HEAD") && !same_name(name, "objects") && !same_name(name, "refs") &&
        !same_name(name, "commondir")) {
      return false;
    }
    const std::string folder(parent_folder(path));
    const auto has = [&](std::string_view wanted) {
      const std::string there =
          folder.empty() ? std::string(wanted) : folder + "/" + std::string(wanted);
      return in_upper_.contains(there) || entry_identity(root_fd_, there).has_value();
    };
    return has("HEAD") && (has("commondir") || (has("objects") && has("refs")));
  }

  void keep(const std::string& path, std::string why, bool has_copy) {
    actions_.push_back(
        {.kind = StepKind::kKeep, .path = path, .why = std::move(why), .has_copy = has_copy});
  }

  void plan_file(const std::string& path) {
    if (!before_.known(path)) return keep(path, std::string(kUnknown), true);
    const std::optional<EntryIdentity> then = before_.at(path);
    if (then && S_ISDIR(then->mode)) {
      // The command removed a folder and made a file in its place.
      plan_removal_below(path, /*including_folder=*/true);
      actions_.push_back({.kind = StepKind::kPlace, .path = path});
      return;
    }
    // Gone now from a folder whose names changed meanwhile: it may have been there then.
    if (then && then->changed && then->inode == 0 && !entry_identity(root_fd_, path))
      return keep(path, std::string(kMaybeThere), true);
    if (then && same_content(upper_fd_, root_fd_, path, *then)) return;
    actions_.push_back({.kind = StepKind::kPlace, .path = path, .expected = then});
  }

  void plan_folder(const std::string& path, mode_t mode) {
    const std::optional<EntryIdentity> then = before_.at(path);
    const std::optional<EntryIdentity> now = entry_identity(root_fd_, path);
    if (then && S_ISDIR(then->mode)) {
      if (!now || now->device != then->device || now->inode != then->inode) {
        blocked_folders_.insert(path);
        return;
      }
      if ((mode & 07777) == (then->mode & 07777)) return;
      // Changed since the command began (what it holds, or its mode): its mode then is not known.
      if (then->changed) return keep(path, std::string(kModeNotSet), false);
      actions_.push_back({.kind = StepKind::kSetMode, .path = path, .mode = mode, .expected = then});
      return;
    }
    if (then || (now && !S_ISDIR(now->mode))) {
      blocked_folders_.insert(path);
      return;
    }
    if (!now) actions_.push_back({.kind = StepKind::kMakeFolder, .path = path, .mode = mode});
  }

  // A folder that replaced whatever was at `path`: what the project held below it goes.
  void plan_opaque_folder(const std::string& path, mode_t mode) {
    const std::optional<EntryIdentity> then = before_.at(path);
    if (!before_.known(path) || (!then && entry_identity(root_fd_, path)) ||
        (then && then->changed && then->inode == 0)) {
      blocked_folders_.insert(path);
      return;
    }
    if (then && S_ISDIR(then->mode)) {
      plan_removal_below(path, /*including_folder=*/false);
      plan_folder(path, mode);
      return;
    }
    if (then) actions_.push_back({.kind = StepKind::kRemove, .path = path, .expected = then});
    actions_.push_back({.kind = StepKind::kMakeFolder, .path = path, .mode = mode});
  }

  void plan_removal(const std::string& path) {
    if (!before_.known(path)) return keep(path, std::string(kUnknown) + "; not removed", false);
    const std::optional<EntryIdentity> then = before_.at(path);
    if (!then) return keep(path, std::string(kMadeMeanwhile), false);
    if (S_ISDIR(then->mode)) return plan_removal_below(path, /*including_folder=*/true);
    actions_.push_back({.kind = StepKind::kRemove, .path = path, .expected = then});
  }

  // Removes what the project held below `folder` when the command began, but for what the
  // command made again there, children before their folders.
  void plan_removal_below(const std::string& folder, bool including_folder) {
    const std::vector<std::pair<std::string, EntryIdentity>> below = before_.below(folder);
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      const auto& [path, then] = *it;
      if (in_upper_.contains(path) || !removal_planned_.insert(path).second) continue;
      if (has_repository_name(path)) {
        out_.refused.push_back({path, "inside a repository's folder (.git); not removed"});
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
  const process::WriteReport& report_;
  const ProjectStats& before_;
  const ApplyOptions& options_;
  AppliedReport& out_;
  std::map<std::string, process::WrittenKind> in_upper_;
  std::optional<std::set<std::string>> git_settings_;
  // Why they could not be listed; "" when they were.
  std::string git_settings_problem_;
  std::set<std::string, std::less<>> refused_folders_;
  std::set<std::string, std::less<>> blocked_folders_;
  std::set<std::string> removal_planned_;
  std::vector<WriteStep> actions_;
};

}  // namespace

std::string name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_below(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

bool same_file(const std::optional<EntryIdentity>& now, const EntryIdentity& expected) {
  return now && now->device == expected.device && now->inode == expected.inode &&
         now->size == expected.size && now->mtime_ns == expected.mtime_ns;
}

std::vector<WriteStep> plan_writes(const CommandOverlay& run, const process::WriteReport& report,
                                   const ProjectStats& before, const ApplyOptions& options,
                                   AppliedReport& out) {
  return Planner(run, report, before, options, out).plan();
}

}  // namespace vilmep
