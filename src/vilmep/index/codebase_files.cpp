// The project file list: one walk of the project tree under the project's ignore rules.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/fswalk/fswalk.hpp"
#include "base/git/ignore_sources.hpp"
#include "base/gitignore/gitignore.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/index/codebase.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitIgnore = ".gitignore";

// Whether a walked path is a folder named ".git" (a repository's own data, at any depth).
bool is_git_folder(std::string_view path) {
  if (!path.ends_with('/')) return false;
  path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == ".git";
}

// Whether a configured ignore file is the root's .gitignore: git's rules then apply.
bool is_root_gitignore(const std::string& name) {
  return fs::path(name).lexically_normal() == kGitIgnore;
}

// The pattern lines of an ignore file outside the project's own ignore files (git's
// info/exclude, core.excludesFile, a .gitignore above the root); none when it does not exist.
// One that cannot be read is named in `notes` and left out.
std::vector<std::string> outer_lines(const fs::path& path, std::vector<std::string>& notes) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  try {
    return gitignore::git_pattern_lines(read_settings_file(fs::path(), path));
  } catch (const std::exception& e) {
    notes.push_back(fmt::format("git's ignore file {} was not read: {}", path.string(), e.what()));
    return {};
  }
}

// git's rules that lose to the root's .gitignore: the .gitignore files of the folders above the
// root inside its work tree (nearest first), its info/exclude and core.excludesFile (named by
// `sources`), each read with `reading`; each judges the root's paths as seen from its own folder.
std::vector<gitignore::WalkRules::Outer> outer_git_rules(const fs::path& root,
                                                         const git::IgnoreSources& sources,
                                                         gitignore::Reading reading,
                                                         std::vector<std::string>& notes) {
  std::vector<gitignore::WalkRules::Outer> outer;
  std::string from_top;  // the root as its work tree's top sees it: "" or "sub/dir/"
  if (sources.top) {
    const fs::path top = files::real_path(fs::absolute(*sources.top));
    fs::path folder = files::real_path(root);
    const fs::path inside = folder.lexically_relative(top);
    if (!inside.empty() && inside != "." && *inside.begin() != "..") {
      from_top = inside.generic_string() + "/";
      std::string prefix;
      while (folder != top && folder.has_relative_path()) {
        prefix = folder.filename().string() + "/" + prefix;
        folder = folder.parent_path();
        std::vector<std::string> lines = outer_lines(folder / kGitIgnore, notes);
        if (!lines.empty()) outer.push_back({gitignore::Matcher(lines, reading), prefix});
      }
    }
  }
  if (sources.info_exclude) {
    std::vector<std::string> lines = outer_lines(*sources.info_exclude, notes);
    if (!lines.empty()) outer.push_back({gitignore::Matcher(lines, reading), from_top});
  }
  if (sources.excludes_file) {
    std::vector<std::string> lines = outer_lines(*sources.excludes_file, notes);
    if (!lines.empty()) outer.push_back({gitignore::Matcher(lines, reading), from_top});
  }
  return outer;
}

// Where the walk's notes go: from many threads, each text once.
class Notes {
 public:
  void add(std::string text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(texts_.begin(), texts_.end(), text) == texts_.end())
      texts_.push_back(std::move(text));
  }
  std::vector<std::string> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::move(texts_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The folders a walk leaves out, added from many threads.
class LeftOutFolders {
 public:
  void add(std::string_view path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    paths_.emplace_back(path);
  }
  // In byte order, each once (a folder reached through a link as well is met twice).
  std::vector<std::string> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::sort(paths_.begin(), paths_.end());
    paths_.erase(std::unique(paths_.begin(), paths_.end()), paths_.end());
    return std::move(paths_);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The rules of one folder of the walk: the project's ignore rules, with the .gitignore of each
// folder read through the folder's descriptor as the walk enters it. With `left_out`, the
// folders the rules exclude are noted there.
class ProjectFilter : public fswalk::FolderFilter {
 public:
  ProjectFilter(std::shared_ptr<const gitignore::WalkRules> rules, bool nested,
                std::shared_ptr<Notes> notes, std::shared_ptr<LeftOutFolders> left_out = nullptr)
      : rules_(std::move(rules)),
        nested_(nested),
        notes_(std::move(notes)),
        left_out_(std::move(left_out)) {}

  bool exclude(std::string_view path) const override {
    if (is_git_folder(path)) return true;
    if (!rules_->excluded(path)) return false;
    if (left_out_ && path.ends_with('/')) left_out_->add(path);
    return true;
  }

  std::shared_ptr<const fswalk::FolderFilter> enter(std::string_view path,
                                                    int folder_fd) const override {
    std::vector<std::string> own;
    if (nested_) {
      std::optional<std::vector<std::string>> lines = folder_lines(path, folder_fd);
      if (!lines) return nullptr;
      own = std::move(*lines);
    }
    return std::make_shared<ProjectFilter>(rules_->enter(path, own), nested_, notes_, left_out_);
  }

 private:
  // The lines of the folder's own .gitignore; none (with a note) when it is too large to read,
  // so that the folder is left out rather than listed without its rules. A link, a missing or
  // unreadable file has no lines (git does not follow a linked one either).
  std::optional<std::vector<std::string>> folder_lines(std::string_view path, int folder_fd) const {
    const std::string shown = std::string(path) + std::string(kGitIgnore);
    const files::UniqueFd fd(::openat(folder_fd, std::string(kGitIgnore).c_str(),
                                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::vector<std::string>{};
    try {
      return gitignore::git_pattern_lines(
          files::read_regular_file(fd.get(), shown, kMaxSettingsFileBytes));
    } catch (const files::FileTooLargeError&) {
      notes_->add(
          fmt::format("`{}` is larger than {} MiB, so vilmep did not read it and leaves out `{}`.",
                      shown, kMaxSettingsFileBytes >> 20, path));
      return std::nullopt;
    } catch (const std::exception&) {
      return std::vector<std::string>{};
    }
  }

  std::shared_ptr<const gitignore::WalkRules> rules_;
  bool nested_;
  std::shared_ptr<Notes> notes_;
  std::shared_ptr<LeftOutFolders> left_out_;
};

// The text of the ignore file `name` (below `root`, or absolute); empty when there is none.
std::string ignore_file_text(const fs::path& root, const std::string& name) {
  const fs::path path = root / name;  // an absolute name replaces the root
  if (name.empty() || !fs::exists(path)) return {};
  std::string content = read_settings_file(root, name);
  if (!text::is_valid_utf8(content)) {
    throw std::runtime_error("cannot read " + path.string() + ": not UTF-8 text");
  }
  return content;
}

}  // namespace

std::vector<std::string> read_ignore_lines(const fs::path& root,
                                           const std::vector<std::string>& ignore_files) {
  std::vector<std::string> lines;
  for (const std::string& name : ignore_files) {
    std::vector<std::string> more = gitignore::pattern_lines(ignore_file_text(root, name));
    lines.insert(lines.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  return lines;
}

IgnoreRules read_ignore_rules(const fs::path& root, const std::vector<std::string>& ignore_files) {
  IgnoreRules rules;
  std::vector<std::string> users;
  for (const std::string& name : ignore_files) {
    if (is_root_gitignore(name)) {
      rules.follows_git = true;
    } else {
      users.push_back(name);
    }
  }
  rules.user = gitignore::Matcher(read_ignore_lines(root, users));
  if (rules.follows_git) {
    const git::IgnoreSources sources = git::ignore_sources(root);
    rules.git_reading.ignore_case = sources.ignore_case;
    rules.root_file = gitignore::Matcher(
        gitignore::git_pattern_lines(ignore_file_text(root, std::string(kGitIgnore))),
        rules.git_reading);
    rules.outer = outer_git_rules(root, sources, rules.git_reading, rules.notes);
  }
  return rules;
}

bool ignores(const IgnoreRules& rules, std::string_view path) {
  if (std::optional<bool> decided = rules.user.decision(path)) return *decided;
  if (std::optional<bool> decided = rules.root_file.decision(path)) return *decided;
  for (const gitignore::WalkRules::Outer& outer : rules.outer) {
    if (std::optional<bool> decided = outer.rules.decision(outer.prefix + std::string(path)))
      return *decided;
  }
  return false;
}

ProjectFiles gen_project_files(const fs::path& root_folder,
                               const std::vector<std::string>& ignore_files,
                               const ProjectWalk& walk) {
  const fs::path root = fs::absolute(root_folder).lexically_normal();
  IgnoreRules rules = read_ignore_rules(root, ignore_files);
  auto notes = std::make_shared<Notes>();
  for (std::string& note : rules.notes)
    notes->add(std::move(note));
  auto left_out = walk.note_left_out_folders ? std::make_shared<LeftOutFolders>() : nullptr;
  fswalk::Options options;
  options.on_unreadable = fswalk::OnUnreadable::kFail;
  // A repository's own data is never listed, whatever the ignore files say (or when there are
  // none, as in a project whose set-up has not run).
  options.filter = std::make_shared<ProjectFilter>(
      gitignore::WalkRules::root({std::move(rules.user)}, std::move(rules.root_file),
                                 std::move(rules.outer), rules.git_reading),
      rules.follows_git, notes, left_out);
  ProjectFiles listed;
  listed.files = fswalk::list_files(root, options);
  listed.notes = notes->take();
  if (left_out) listed.left_out_folders = left_out->take();
  return listed;
}

std::vector<std::string> gen_project_files_list(const fs::path& root_folder,
                                                const std::vector<std::string>& ignore_files) {
  ProjectFiles listed = gen_project_files(root_folder, ignore_files);
  for (const std::string& note : listed.notes)
    logging::get_logger().warning("{}", note);
  return std::move(listed.files);
}

std::vector<std::string> configured_ignore_files(const ProjectState& project) {
  if (!project.project_config || !project.project_config->is_object()) return {};
  const auto it = project.project_config->find("ignore_files");
  if (it == project.project_config->end() || it->is_null()) return {};
  std::vector<std::string> names;
  if (it->is_array()) {
    for (const json::Json& element : *it) {
      if (!element.is_string()) break;
      names.push_back(element.get<std::string>());
    }
    if (names.size() == it->size()) return names;
  }
  throw std::invalid_argument("ignore_files must be a list of strings");
}

aio::Awaitable<void> set_project_files() {
  const ProjectState& project = get_project_state();
  fs::path root = project.project_root;
  std::vector<std::string> ignore_files = configured_ignore_files(project);
  auto walk = [root = std::move(root), ignore_files = std::move(ignore_files)] {
    return gen_project_files(root, ignore_files);
  };
  ProjectFiles listed = co_await aio::to_thread(walk);
  ProjectState& now = get_project_state();
  now.project_files = std::move(listed.files);
  for (std::string& note : listed.notes) {
    logging::get_logger().warning("{}", note);
    if (now.ignore_notes_shown.insert(note).second) cout("\n" + note, "yellow");
  }
}

}  // namespace vilmep
