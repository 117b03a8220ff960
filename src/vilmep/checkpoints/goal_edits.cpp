// The goal's edits: kept in its checkpoints, read back, put into a version and taken out of one.
#include "vilmep/checkpoints/goal_edits.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"
#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/text/path.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

using internal::checkpoint_log;

namespace {

constexpr std::string_view kEditsManifest = "edits.jsonl";
constexpr std::string_view kEditsFolder = "edits";
constexpr int kMostEdits = 1'000'000;

void append_line(int checkpoint_fd, const json::Json& line) {
  files::append_beneath(checkpoint_fd, kEditsManifest, json::dumps_line(line) + "\n");
}

// Keeps `content` as "<name>" of the open edit folder, when there is a file.
void keep_version(int edit_fd, std::string_view name, std::optional<std::string_view> content) {
  if (content)
    files::write_atomic_at(edit_fd, std::string(name), *content, {.new_file_mode = 0600});
}

std::optional<std::string> digest_of(std::optional<std::string_view> content) {
  return content ? std::optional<std::string>(crypto::sha256(*content)) : std::nullopt;
}

// A new folder "edits/<n>" of the open checkpoint: its number and the folder, open.
std::pair<int, files::UniqueFd> new_edit_folder(int checkpoint_fd) {
  const files::UniqueFd folder = files::make_folders_beneath(checkpoint_fd, kEditsFolder);
  for (int n = 1; n <= kMostEdits; ++n) {
    const std::string name = std::to_string(n);
    if (::mkdirat(folder.get(), name.c_str(), 0700) == 0)
      return {n, files::open_beneath(folder.get(), name, O_RDONLY | O_DIRECTORY)};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), name);
  }
  throw std::system_error(EEXIST, std::generic_category(), "edits");
}

// The folder "edits/<n>" of the open checkpoint.
files::UniqueFd edit_folder(int checkpoint_fd, int n) {
  return files::open_beneath(checkpoint_fd, std::string(kEditsFolder) + "/" + std::to_string(n),
                             O_RDONLY | O_DIRECTORY);
}

// How an edit follows the goal's earlier ones, told by what the file held before it (its
// SHA-256, none for no file): whether a command of the goal changed the file since the last kept
// edit, and whether the file must be judged whole (a command of the goal wrote it before any
// edit of it was kept).
struct Continuity {
  bool goals_gap = false;
  bool whole = false;
};
Continuity continuity(const Issue& issue, const std::string& path,
                      const std::optional<std::string>& before) {
  const auto edited = issue.edited_files.get();
  const auto written = issue.written_files.get();
  const auto last = edited.find(path);
  const auto left = written.find(path);
  const bool commands_left_it = left != written.end() && left->second == before;
  if (last != edited.end()) {
    if (last->second == before) return {};
    return {.goals_gap = commands_left_it};
  }
  return {.whole = commands_left_it};
}

// `version` as an edit line keeps it: null for no file, else its SHA-256 in hexadecimal and its
// status where known.
json::Json version_json(const FileVersion& version) {
  if (!version.exists) return nullptr;
  json::Json kept = json::Json::object();
  if (version.sha256) kept["sha256"] = crypto::hex_encode(*version.sha256);
  if (version.stamp) kept["stamp"] = *version.stamp;
  return kept;
}

// The version an edit line keeps (version_json); none when it does not read as one.
std::optional<FileVersion> version_from_json(const json::Json& kept) {
  if (kept.is_null()) return FileVersion{};
  if (!kept.is_object()) return std::nullopt;
  FileVersion version{.exists = true};
  if (const auto hex = kept.find("sha256"); hex != kept.end()) {
    if (!hex->is_string() || hex->get<std::string>().size() != 64) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < 64; i += 2) {
      const std::string pair = hex->get<std::string>().substr(i, 2);
      if (pair.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
      bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    }
    version.sha256 = std::move(bytes);
  }
  if (const auto stamp = kept.find("stamp"); stamp != kept.end()) {
    if (!stamp->is_array() || stamp->size() != 5) return std::nullopt;
    std::array<std::int64_t, 5> values{};
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!(*stamp)[i].is_number_integer()) return std::nullopt;
      values[i] = (*stamp)[i].get<std::int64_t>();
    }
    version.stamp = values;
  }
  if (!version.sha256 && !version.stamp) return std::nullopt;
  return version;
}

// What is at `path` below the root now, for a whole line; none when it cannot be told.
std::optional<FileVersion> version_now(const std::string& path) {
  try {
    return current_version(ProjectFile::below(internal::checkpoint_project_root(), path));
  } catch (const std::exception& e) {
    checkpoint_log().info("Cannot tell what '{}' holds: {}", path, e.what());
    return std::nullopt;
  }
}

// Notes in the open checkpoint that `path` is judged whole, with what the goal's write `left`
// there where known. Never throws.
void note_whole(int checkpoint_fd, const std::string& path, const std::string& id,
                const std::optional<FileVersion>& left = std::nullopt) {
  try {
    json::Json line = json::Json::object();
    line["filepath"] = path;
    line["whole"] = true;
    if (left) line["left"] = version_json(*left);
    append_line(checkpoint_fd, line);
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot note in checkpoint '{}' that '{}' is judged whole: {}", id,
                             path, e.what());
  }
}

// Adds the line of edit `n` of `path` (its versions kept) to the open checkpoint and notes what
// it left as the goal's last kept edit.
void add_edit_line(Issue& issue, int checkpoint_fd, const std::string& path, int n,
                   const std::optional<std::string>& before, std::optional<std::string_view> after,
                   bool replaced_unseen = false) {
  const Continuity follows = continuity(issue, path, before);
  json::Json line = json::Json::object();
  line["filepath"] = path;
  if (follows.whole) {
    line["whole"] = true;
    line["left"] = version_json(after ? version_of_bytes(*after) : FileVersion{});
  } else {
    line["n"] = n;
    line["before"] = before.has_value();
    line["after"] = after.has_value();
    line["goals_gap"] = follows.goals_gap;
    line["replaced_unseen"] = replaced_unseen;
  }
  append_line(checkpoint_fd, line);
  issue.edited_files.update([&](auto& files) { files[path] = digest_of(after); });
}

// The current checkpoint of the goal, open; none without one.
std::optional<std::pair<std::string, files::UniqueFd>> current_checkpoint(const Issue& issue) {
  const std::string id = issue.checkpoint_id.get().value_or("");
  if (id.empty()) return std::nullopt;
  return std::make_pair(id,
                        internal::open_checkpoint_folder(internal::checkpoint_project_root(), id));
}

// The largest file a command's edit of is kept.
constexpr std::size_t kLargestCommandEdit = std::size_t{8} << 20;

}  // namespace

void record_goal_edit(const ProjectFile& file, std::optional<std::string_view> before,
                      std::optional<std::string_view> after) {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const std::string path = text::normpath(file.relative());
  std::optional<std::pair<std::string, files::UniqueFd>> checkpoint;
  try {
    checkpoint = current_checkpoint(*issue);
    if (!checkpoint) return;
    auto [n, edit_fd] = new_edit_folder(checkpoint->second.get());
    keep_version(edit_fd.get(), "before", before);
    keep_version(edit_fd.get(), "after", after);
    add_edit_line(*issue, checkpoint->second.get(), path, n, digest_of(before), after);
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot keep the goal's edit of '{}': {}", path, e.what());
    if (checkpoint)
      note_whole(checkpoint->second.get(), path, checkpoint->first,
                 after ? version_of_bytes(*after) : FileVersion{});
  }
}

void keep_report_befores(Issue& issue, const std::vector<PendingWrite>& pending,
                         const std::vector<UnseenChange>& unseen) {
  std::set<std::string> unseen_paths;
  for (const UnseenChange& change : unseen)
    unseen_paths.insert(text::normpath(change.path));
  std::optional<std::pair<std::string, files::UniqueFd>> checkpoint;
  try {
    checkpoint = current_checkpoint(issue);
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot keep what a command's edits replace: {}", e.what());
  }
  if (!checkpoint) return;
  const fs::path root = internal::checkpoint_project_root();
  for (const PendingWrite& write : pending) {
    const std::string path = text::normpath(write.path);
    try {
      std::optional<std::string> before;
      if (write.existed) {
        const ProjectFile file = ProjectFile::below(root, path);
        const std::optional<struct stat> status = file.status();
        if (status && !S_ISREG(status->st_mode)) continue;
        if (status) before = file.read(kLargestCommandEdit);
      }
      auto [n, edit_fd] = new_edit_folder(checkpoint->second.get());
      keep_version(edit_fd.get(), "before", before);
      issue.pending_edits.update([&](auto& edits) {
        edits[path] = {n, digest_of(before), unseen_paths.contains(path)};
      });
    } catch (const std::exception& e) {
      // What the command leaves is noted once it has landed (keep_report_edits).
      checkpoint_log().info("The command's edit of '{}' is judged whole: {}", path, e.what());
      issue.pending_edits.update([&](auto& edits) { edits[path] = {.n = 0}; });
    }
  }
}

void keep_report_edits(const std::vector<std::string>& applied) {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const auto pending =
      issue->pending_edits.update([](auto& edits) { return std::exchange(edits, {}); });
  if (pending.empty()) return;
  std::optional<std::pair<std::string, files::UniqueFd>> checkpoint;
  try {
    checkpoint = current_checkpoint(*issue);
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot keep a command's edits: {}", e.what());
  }
  if (!checkpoint) return;
  const fs::path root = internal::checkpoint_project_root();
  std::set<std::string> landed;
  for (const std::string& path : applied)
    landed.insert(text::normpath(path));
  for (const auto& [path, edit] : pending) {
    const int n = edit.n;
    if (n == 0) {
      if (landed.contains(path))
        note_whole(checkpoint->second.get(), path, checkpoint->first, version_now(path));
      continue;
    }
    try {
      if (!landed.contains(path)) {
        files::remove_tree_at(
            files::open_beneath(checkpoint->second.get(), kEditsFolder, O_RDONLY | O_DIRECTORY)
                .get(),
            std::to_string(n));
        continue;
      }
      const ProjectFile file = ProjectFile::below(root, path);
      const std::optional<struct stat> status = file.status();
      if (status && !S_ISREG(status->st_mode)) {
        note_whole(checkpoint->second.get(), path, checkpoint->first, version_now(path));
        continue;
      }
      const std::optional<std::string> after =
          status ? std::optional<std::string>(file.read(kLargestCommandEdit)) : std::nullopt;
      keep_version(edit_folder(checkpoint->second.get(), n).get(), "after", after);
      add_edit_line(*issue, checkpoint->second.get(), path, n, edit.before, after,
                    edit.replaces_unseen);
    } catch (const std::exception& e) {
      checkpoint_log().info("The command's edit of '{}' is judged whole: {}", path, e.what());
      note_whole(checkpoint->second.get(), path, checkpoint->first, version_now(path));
    }
  }
}

std::vector<std::string> goal_checkpoint_ids(const Issue& issue) {
  std::vector<std::string> ids;
  for (const auto& [id, lock] : issue.checkpoint_locks.get())
    ids.push_back(id);
  return ids;
}

GoalEditLog::GoalEditLog(fs::path root, std::vector<std::string> ids) : root_(std::move(root)) {
  for (const std::string& id : ids) {
    try {
      const files::UniqueFd checkpoint_fd = internal::open_checkpoint_folder(root_, id);
      const std::string manifest(kEditsManifest);
      for (const json::Json& entry : _read_manifest_entries(
               checkpoint_fd.get(), manifest, internal::checkpoints_root(root_) / id / manifest)) {
        const auto path = entry.find("filepath");
        if (path == entry.end() || !path->is_string()) continue;
        const auto flag = [&entry](const char* key) {
          const auto it = entry.find(key);
          return it != entry.end() && it->is_boolean() && it->get<bool>();
        };
        Line line{.checkpoint_id = id,
                  .before = flag("before"),
                  .after = flag("after"),
                  .goals_gap = flag("goals_gap"),
                  .replaced_unseen = flag("replaced_unseen"),
                  .whole = flag("whole"),
                  .reverted = flag("reverted")};
        if (const auto left = entry.find("left"); line.whole && left != entry.end())
          line.left = version_from_json(*left);
        if (const auto n = entry.find("n"); n != entry.end() && n->is_number_integer()) {
          line.n = n->get<int>();
        } else if (!line.whole && !line.reverted) {
          line.whole = true;
        }
        lines_[text::normpath(path->get<std::string>())].push_back(std::move(line));
      }
    } catch (const std::exception& e) {
      checkpoint_log().warning("Cannot read the goal's edits in checkpoint '{}': {}", id, e.what());
    }
  }
}

std::vector<std::string> GoalEditLog::paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, lines] : lines_)
    paths.push_back(path);
  return paths;
}

std::optional<FileEdits> GoalEditLog::of(const std::string& path) const {
  const auto found = lines_.find(text::normpath(path));
  if (found == lines_.end()) return std::nullopt;
  FileEdits edits;
  // What the goal's last write left, as far as the lines tell.
  std::optional<FileVersion> left;
  for (const Line& line : found->second) {
    if (line.whole) edits.whole = true;
    if (line.reverted) {
      edits.reverted_in.insert(line.checkpoint_id);
      std::erase_if(edits.edits, [&line](const GoalEdit& edit) {
        return edit.checkpoint_id == line.checkpoint_id;
      });
      left.reset();
      continue;
    }
    if (line.whole) {
      left = line.left;
      continue;
    }
    GoalEdit edit{.checkpoint_id = line.checkpoint_id,
                  .goals_gap = line.goals_gap,
                  .replaced_unseen = line.replaced_unseen};
    try {
      const files::UniqueFd checkpoint_fd =
          internal::open_checkpoint_folder(root_, line.checkpoint_id);
      const auto read = [&](std::string_view name) {
        const std::string at =
            std::string(kEditsFolder) + "/" + std::to_string(line.n) + "/" + std::string(name);
        const files::UniqueFd fd =
            files::open_beneath(checkpoint_fd.get(), at, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        return files::read_regular_file(fd.get(), at, kMaxCheckpointFileBytes);
      };
      if (line.before) edit.before = read("before");
      if (line.after) edit.after = read("after");
    } catch (const std::exception& e) {
      checkpoint_log().warning("Cannot read the goal's edit of '{}' in checkpoint '{}': {}", path,
                               line.checkpoint_id, e.what());
      edits.whole = true;
      continue;
    }
    left = edit.after ? version_of_bytes(*edit.after) : FileVersion{};
    edits.edits.push_back(std::move(edit));
  }
  if (edits.whole) edits.whole_left = left;
  return edits;
}

void note_edits_reverted(const fs::path& root, const std::string& id,
                         const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  try {
    const files::UniqueFd checkpoint_fd = internal::open_checkpoint_folder(root, id);
    for (const std::string& path : paths) {
      json::Json line = json::Json::object();
      line["filepath"] = text::normpath(path);
      line["reverted"] = true;
      append_line(checkpoint_fd.get(), line);
    }
  } catch (const std::exception& e) {
    checkpoint_log().warning("Cannot note the reverted edits in checkpoint '{}': {}", id, e.what());
  }
}

Merged merge_change(const FileContent& ours, const FileContent& base, const FileContent& theirs,
                    std::stop_token stop) {
  if (ours == base) return {true, theirs};
  if (theirs == base || ours == theirs) return {true, ours};
  if (!ours || !base || !theirs) return {};
  std::optional<std::string> merged = git::merge_texts(*ours, *base, *theirs, std::move(stop));
  if (!merged) return {};
  return {true, std::move(*merged)};
}

Merged apply_goal_edits(const std::vector<GoalEdit>& edits, const FileContent& onto,
                        const std::optional<FileContent>& commands_left, std::stop_token stop) {
  Merged now{true, onto};
  const FileContent* previous = nullptr;
  for (const GoalEdit& edit : edits) {
    if (edit.goals_gap && previous != nullptr)
      now = merge_change(now.content, *previous, edit.before, stop);
    if (!now.applies) return now;
    now = merge_change(now.content, edit.before, edit.after, stop);
    if (!now.applies) return now;
    previous = &edit.after;
  }
  if (commands_left && previous != nullptr)
    now = merge_change(now.content, *previous, *commands_left, stop);
  return now;
}

Merged undo_goal_edits(const std::vector<GoalEdit>& edits, const FileContent& now,
                       const std::optional<FileContent>& commands_left, std::stop_token stop) {
  Merged undone{true, now};
  if (edits.empty()) return undone;
  if (commands_left)
    undone = merge_change(undone.content, *commands_left, edits.back().after, stop);
  for (std::size_t i = edits.size(); i-- > 0 && undone.applies;) {
    undone = merge_change(undone.content, edits[i].after, edits[i].before, stop);
    if (undone.applies && edits[i].goals_gap && i > 0)
      undone = merge_change(undone.content, edits[i].before, edits[i - 1].after, stop);
  }
  return undone;
}

bool changed_between_edits(const std::vector<GoalEdit>& edits) {
  for (std::size_t i = 1; i < edits.size(); ++i)
    if (!edits[i].goals_gap && edits[i].before != edits[i - 1].after) return true;
  return false;
}

Standing goal_version_standing(const FileContent& head, const FileContent& committed,
                               const FileContent& now, std::stop_token stop) {
  if (committed == now) return Standing::kStands;
  // As git decides: a NUL byte among the first 8000.
  const auto binary = [](const FileContent& content) {
    return content && std::string_view(*content).substr(0, 8000).find('\0') != std::string::npos;
  };
  if (binary(head) || binary(committed) || binary(now)) return Standing::kWholeChanged;
  const Merged others = merge_change(now, committed, head, stop);
  if (!others.applies) return Standing::kLinesChanged;
  const Merged again = merge_change(others.content, head, committed, stop);
  return again.applies && again.content == now ? Standing::kStands : Standing::kLinesChanged;
}

}  // namespace vilmep
