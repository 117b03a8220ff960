#include "base/git/git.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/git/git_call.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace git {
namespace {

namespace fs = std::filesystem;

using detail::Call;
using detail::checked;
using detail::checked_bytes;
using detail::field;
using detail::Hardening;
using detail::lines;
using detail::Places;
using detail::run_git;

// include.path and includeIf.<condition>.path: settings that read another file.
bool is_include(const std::string& key) {
  return key == "include.path" ||
         (key.starts_with("includeif.") && key.ends_with(".path") && key.size() > 15);
}

// The files of a work tree that others than the user may write: below its top, by the path as
// written or as links resolve it, but not in the repository's own folders (.git), which the
// program's file tools never write.
class WorkTree {
 public:
  WorkTree(const fs::path& top, const std::vector<std::string>& git_dirs)
      : top_(fs::absolute(top).lexically_normal()), real_top_(resolved(top_)) {
    for (const std::string& dir : git_dirs)
      git_dirs_.push_back(resolved(fs::absolute(dir)));
  }

  // A path git printed: relative ones start at the top of the work tree, where git reads its
  // configuration from.
  fs::path absolute(const std::string& printed) const {
    const fs::path path(printed);
    return path.is_absolute() ? path : top_ / path;
  }

  // The names of `path` in the work tree: as written, and as its links resolve where they lead
  // elsewhere in it (a folder of the work tree reached through a link in it is written there
  // too); none when it resolves into the repository's own folders.
  std::vector<fs::path> names(const fs::path& path) const {
    const fs::path written = path.lexically_normal();
    const fs::path real = resolved(written);
    std::vector<fs::path> found;
    for (const fs::path& dir : git_dirs_)
      if (files::is_within(real, dir)) return found;
    if (files::is_within(written, top_)) found.push_back(written);
    if (real != written && files::is_within(real, real_top_)) found.push_back(real);
    return found;
  }

 private:
  // The path with its links resolved; as written when that fails (a loop, no permission).
  static fs::path resolved(const fs::path& path) {
    try {
      return files::real_path(path);
    } catch (const std::exception&) {
      return path.lexically_normal();
    }
  }

  fs::path top_;
  fs::path real_top_;
  std::vector<fs::path> git_dirs_;
};

// The names of the configured filter drivers (filter.<name>.clean, .smudge or .process).
std::vector<std::string> configured_filters(const fs::path& folder, std::stop_token stop) {
  const Call call{
      .subcommand = "config",
      .args = {"-z", "--name-only", "--get-regexp", "^filter\\..*\\.(clean|smudge|process)$"}};
  process::Result result = run_git(folder, call, std::move(stop));
  if (result.returncode == 1) return {};  // none configured
  if (result.returncode != 0)
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
  std::vector<std::string> names;
  for (std::size_t pos = 0; pos < result.out.size();) {
    std::string key = field(result.out, pos);
    // "filter." + name + "." + command; the name may hold dots.
    const std::size_t last_dot = key.rfind('.');
    if (last_dot == std::string::npos || last_dot <= 7) continue;
    std::string name = key.substr(7, last_dot - 7);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// The lines of `out`, an answer a line, the trailing line feed dropped; none when it does not
// hold exactly `count` of them.
std::optional<std::vector<std::string>> answer_lines(std::string out, std::size_t count) {
  if (!out.ends_with('\n')) return std::nullopt;
  out.pop_back();
  std::vector<std::string> found;
  for (std::size_t pos = 0; pos <= out.size() && found.size() <= count;)
    found.push_back(field(out, pos, '\n'));
  if (found.size() != count) return std::nullopt;
  return found;
}

// The top of the work tree that holds `folder` and, in the same call, where the other calls'
// places lie (none when the answer cannot be split into its lines). Throws NotARepositoryError,
// CommandError.
std::pair<fs::path, std::optional<Places>> locate(const fs::path& folder, std::stop_token stop) {
  Call call{.subcommand = "rev-parse",
            .args = {"--show-toplevel", "--show-prefix", "--path-format=absolute", "--git-dir",
                     "--git-common-dir", "--git-path", "index"},
            .c_locale = true};
  for (const detail::OperationMark& mark : detail::kOperationMarks)
    call.args.insert(call.args.end(), {"--git-path", mark.file});
  process::Result result = run_git(folder, call, stop);
  if (result.returncode != 0 && result.err.find("not a git repository") != std::string::npos) {
    throw NotARepositoryError(folder.string() + " is not inside a git repository");
  }
  if (result.returncode != 0) {
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
  }
  constexpr std::size_t kPlaces = 5;
  if (std::optional<std::vector<std::string>> found =
          answer_lines(std::move(result.out), kPlaces + std::size(detail::kOperationMarks))) {
    return {(*found)[0],
            Places{.prefix = (*found)[1],
                   .git_dirs = {(*found)[2], (*found)[3]},
                   .index_file = (*found)[4],
                   .operation_marks = {found->begin() + kPlaces, found->end()}}};
  }
  const Call top_only{.subcommand = "rev-parse", .args = {"--show-toplevel"}, .c_locale = true};
  std::string top = checked_bytes(folder, top_only, std::move(stop));
  if (!top.empty() && top.back() == '\n') top.pop_back();
  return {fs::path(std::move(top)), std::nullopt};
}

// The files of `tree` that the settings listed by `git config --list --show-origin -z` of
// `folder` are read from or include, in the order git reads them, each once.
std::vector<fs::path> settings_files(const fs::path& folder, const WorkTree& tree,
                                     std::stop_token stop, const Hardening& hardening) {
  const Call list{.subcommand = "config", .args = {"--list", "--show-origin", "-z"}};
  const std::string listing = checked_bytes(folder, list, std::move(stop), hardening);
  // Records of two NUL-ended fields: the origin ("file:<path>", "command line:", ...), then the
  // key, a line feed and the value (the key alone for a setting without a value).
  std::vector<fs::path> found;
  const auto add = [&found](const fs::path& path) {
    if (std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
  };
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::string origin = field(listing, pos);
    const std::string entry = field(listing, pos);
    if (!origin.starts_with("file:")) continue;
    const fs::path file = tree.absolute(origin.substr(5));
    for (const fs::path& name : tree.names(file))
      add(name);
    const std::size_t newline = entry.find('\n');
    std::string key = entry.substr(0, newline);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    if (newline == std::string::npos || !is_include(key)) continue;
    // An included file that does not exist yet is read once it does.
    std::string target = files::expand_user(entry.substr(newline + 1));
    const fs::path included =
        fs::path(target).is_absolute() ? fs::path(target) : file.parent_path() / target;
    for (const fs::path& name : tree.names(included))
      add(name);
  }
  return found;
}

// The file that answers to "git": its path and what tells a replaced file from it.
struct ProgramFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_ns = 0;  // the status change time, which every rewrite moves
  bool operator==(const ProgramFile&) const = default;
};

// None when no trusted program answers to "git" or its file cannot be read.
std::optional<ProgramFile> git_program_file() {
  const std::optional<std::string> path = process::find_program("git");
  struct stat status {};
  if (!path || ::stat(path->c_str(), &status) != 0) return std::nullopt;
  return ProgramFile{*path, status.st_dev, status.st_ino, status.st_size,
                     std::int64_t{status.st_ctim.tv_sec} * 1'000'000'000 + status.st_ctim.tv_nsec};
}

std::vector<std::string> after_separator(std::vector<std::string> options,
                                         const std::vector<std::string>& paths) {
  options.push_back("--");
  options.insert(options.end(), paths.begin(), paths.end());
  return options;
}

}  // namespace

CommandError::CommandError(std::string subcommand, int returncode, std::string error_output)
    : std::runtime_error([&] {
        std::string text =
            "git " + subcommand + " exited with status " + std::to_string(returncode);
        const std::string told = text::strip(text::to_valid_utf8(error_output));
        if (!told.empty()) text += ": " + told;
        return text;
      }()),
      returncode_(returncode) {}

void ensure_ready(std::stop_token stop) {
  // A program that answered once is not asked again while the same file answers to "git".
  struct Answered {
    std::mutex mutex;
    std::optional<ProgramFile> program;
  };
  static Answered answered;
  const std::optional<ProgramFile> program = git_program_file();
  if (program) {
    std::lock_guard lock(answered.mutex);
    if (answered.program == program) return;
  }
  process::Result result = run_git({}, {.subcommand = "--version", .c_locale = true}, stop);
  if (result.returncode != 0 || result.out.rfind("git version", 0) != 0) {
    throw LoadError("git --version exited with status " + std::to_string(result.returncode));
  }
  std::lock_guard lock(answered.mutex);
  answered.program = program;
}

Repository Repository::open(const fs::path& folder, std::stop_token stop, OpenOptions options) {
  auto [top, places] = locate(folder, stop);
  Hardening hardening{.hooks_off = !options.run_hooks, .filters = configured_filters(folder, stop)};
  Repository repo(folder, std::move(top), std::move(hardening));
  repo.places_ = std::move(places);
  return repo;
}

WorkTreeSettings work_tree_settings(const fs::path& folder, std::stop_token stop) {
  auto [top, places] = locate(folder, stop);
  if (!places) return {top, Repository::open(folder, stop).settings_files_in_work_tree(stop)};
  std::vector<fs::path> found = settings_files(folder, WorkTree(top, places->git_dirs), stop, {});
  return {std::move(top), std::move(found)};
}

std::string Repository::prefix(std::stop_token stop) const {
  if (places_) return places_->prefix;
  return text::strip(checked(folder_, {.subcommand = "rev-parse", .args = {"--show-prefix"}},
                             std::move(stop), hardening_));
}

std::vector<std::string> Repository::git_dirs(std::stop_token stop) const {
  if (places_) return places_->git_dirs;
  const Call call{.subcommand = "rev-parse",
                  .args = {"--path-format=absolute", "--git-dir", "--git-common-dir"}};
  return lines(checked_bytes(folder_, call, std::move(stop), hardening_));
}

fs::path Repository::index_file(std::stop_token stop) const {
  if (places_) return places_->index_file;
  const Call call{.subcommand = "rev-parse",
                  .args = {"--path-format=absolute", "--git-path", "index"}};
  return text::strip(checked(folder_, call, std::move(stop), hardening_));
}

std::optional<fs::path> Repository::settings_file_in_work_tree(std::stop_token stop) const {
  std::vector<fs::path> found = settings_files_in_work_tree(std::move(stop));
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<fs::path> Repository::settings_files_in_work_tree(std::stop_token stop) const {
  return settings_files(folder_, WorkTree(top_, git_dirs(stop)), stop, hardening_);
}

void Repository::add(const std::vector<std::string>& paths, std::stop_token stop) const {
  checked(folder_, {.subcommand = "add", .args = after_separator({"-A"}, paths)}, std::move(stop),
          hardening_);
}

void Repository::remove_cached(const std::vector<std::string>& paths, std::stop_token stop) const {
  const Call call{.subcommand = "rm",
                  .args = after_separator({"--cached", "--ignore-unmatch", "-q"}, paths)};
  checked(folder_, call, std::move(stop), hardening_);
}

bool Repository::tracks(const std::string& path, std::stop_token stop) const {
  const Call call{.subcommand = "ls-files", .args = after_separator({"-z"}, {path})};
  return !checked(folder_, call, std::move(stop), hardening_).empty();
}

bool Repository::has_staged_changes(std::stop_token stop) const {
  const Call call{
      .subcommand = "diff",
      .args = {"--cached", "--quiet", "--no-ext-diff", "--no-textconv", "--ignore-submodules=all"}};
  process::Result result = run_git(folder_, call, std::move(stop), hardening_);
  // --quiet answers through the status alone: 1 when something differs.
  if (result.returncode == 0 || result.returncode == 1) return result.returncode == 1;
  throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
}

void Repository::commit(std::string_view message, std::stop_token stop) const {
  const Call call{.subcommand = "commit",
                  .args = {"-q", "--cleanup=verbatim", "-F", "-"},
                  .input = std::string(message)};
  checked(folder_, call, std::move(stop), hardening_);
}

std::optional<std::string> Repository::active_branch(std::stop_token stop) const {
  const Call call{.subcommand = "symbolic-ref", .args = {"--short", "-q", "HEAD"}};
  process::Result result = run_git(folder_, call, std::move(stop), hardening_);
  // Status 1 without a message: HEAD is detached.
  if (result.returncode == 1 && result.err.empty()) return std::nullopt;
  if (result.returncode != 0) {
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
  }
  return text::strip(text::to_valid_utf8(result.out));
}

std::string Repository::short_head(std::stop_token stop) const {
  return text::strip(checked(folder_, {.subcommand = "rev-parse", .args = {"--short", "HEAD"}},
                             std::move(stop), hardening_));
}

std::set<std::string> Repository::ignored_paths(const std::vector<std::string>& paths,
                                                std::stop_token stop) const {
  std::set<std::string> ignored;
  if (paths.empty()) return ignored;
  std::string input;
  for (const std::string& path : paths) {
    input += path;
    input.push_back('\0');
  }
  // The rules alone first: asked with the index, git looks each path up in the whole index,
  // which for thousands of paths takes seconds. What matches and is tracked is then left out.
  const Call call{.subcommand = "check-ignore",
                  .args = {"--no-index", "--stdin", "-z"},
                  .input = std::move(input),
                  .max_output = std::size_t{1} << 30};
  const process::Result result = run_git(folder_, call, stop, hardening_);
  // 1: none of them is ignored.
  if (result.returncode != 0 && result.returncode != 1) {
    throw CommandError("check-ignore", result.returncode, result.err);
  }
  std::size_t pos = 0;
  std::set<std::string> tops;
  while (pos < result.out.size()) {
    std::string path = field(result.out, pos);
    if (path.empty()) continue;
    tops.insert(path.substr(0, path.find('/')));
    ignored.insert(std::move(path));
  }
  if (ignored.empty()) return ignored;
  // The tracked ones, listed only below the first folders of what matched.
  Call tracked{.subcommand = "ls-files", .args = {"-z", "--cached", "--"}, .pathspec_magic = true};
  for (const std::string& top : tops)
    tracked.args.push_back(":(literal)" + top);
  tracked.max_output = std::size_t{1} << 30;
  const process::Result listed = run_git(folder_, tracked, std::move(stop), hardening_);
  if (listed.returncode != 0) throw CommandError("ls-files", listed.returncode, listed.err);
  pos = 0;
  while (pos < listed.out.size())
    ignored.erase(field(listed.out, pos));
  return ignored;
}

}  // namespace git
