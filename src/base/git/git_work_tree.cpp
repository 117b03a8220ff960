// The work tree as git sees it, HEAD's and the staging area's files, and commits of exactly the
// given entries, through scratch indexes that leave the user's staging area alone.
#include <cstdlib>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/git/git_call.hpp"
#include "base/text/pystr.hpp"

namespace git {
namespace {

namespace fs = std::filesystem;

// Listings of a whole work tree can be long: one entry takes about a hundred bytes.
constexpr std::size_t kLargestListing = std::size_t{1} << 30;

// A folder of its own in the temporary directory for one scratch index, removed with all it
// holds when the object goes. The index file itself does not exist until git writes it.
class ScratchIndex {
 public:
  ScratchIndex() {
    std::string pattern = (fs::temp_directory_path() / "git-scratch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a scratch index folder");
    }
    folder_ = pattern;
  }
  ~ScratchIndex() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;

  fs::path file() const { return folder_ / "index"; }

 private:
  fs::path folder_;
};

// Calls `add` with the three blank-separated fields before the tab and the path after it, for
// each "<a> <b> <c>\t<path>\0" record of `listing`; malformed records are skipped.
template <class Add>
void for_each_record(const std::string& listing, Add add) {
  for (std::size_t pos = 0; pos < listing.size();) {
    const std::string record = detail::field(listing, pos);
    const std::size_t tab = record.find('\t');
    if (tab == std::string::npos) continue;
    const std::vector<std::string> head = text::split(record.substr(0, tab), " ");
    if (head.size() != 3) continue;
    add(head, record.substr(tab + 1));
  }
}

// Parses `ls-files -s -z` records: "<mode> <id> <stage>\t<path>\0". A path with entries at
// stages 1 to 3 (a conflict) gets the mode "unmerged".
Entries parse_staged(const std::string& listing) {
  Entries entries;
  for_each_record(listing, [&](const std::vector<std::string>& head, std::string path) {
    Entry entry{head[2] == "0" ? head[0] : "unmerged", head[1]};
    entries.insert_or_assign(std::move(path), std::move(entry));
  });
  return entries;
}

// Parses `ls-tree -r -z` records: "<mode> <type> <id>\t<path>\0".
Entries parse_tree(const std::string& listing) {
  Entries entries;
  for_each_record(listing, [&](const std::vector<std::string>& head, std::string path) {
    entries.emplace(std::move(path), Entry{head[0], head[2]});
  });
  return entries;
}

// "." and an exclusion for each name, for a pathspec that starts at the current folder.
std::vector<std::string> pathspec_without(const std::vector<std::string>& excluded) {
  std::vector<std::string> spec{"--", "."};
  for (const std::string& name : excluded)
    spec.push_back(":(exclude)" + name);
  return spec;
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

Entries Repository::work_tree_entries(const std::vector<std::string>& excluded,
                                      std::stop_token stop) const {
  const ScratchIndex scratch;
  const detail::Call where{.subcommand = "rev-parse",
                           .args = {"--path-format=absolute", "--git-path", "index"}};
  const fs::path staging_area = text::strip(detail::checked(folder_, where, stop, hardening_));
  // The copy keeps the staging area's modification time, by which git tells the files written
  // in the same second as the staging area (their stat data cannot vouch for their content).
  bool copied = false;
  try {
    files::copy_with_metadata(staging_area, scratch.file());
    copied = true;
  } catch (const std::system_error&) {
    copied = false;  // no staging area yet
  }
  if (!copied && head_commit(stop)) {
    // No staging area to start from: HEAD's tree, whose files are then all read.
    detail::checked(folder_,
                    {.subcommand = "read-tree", .args = {"HEAD"}, .index_file = scratch.file()},
                    stop, hardening_);
  }
  // Naming an ignored path, even to exclude it, fails `git add`; ignored ones need no exclusion.
  std::vector<std::string> not_ignored;
  for (const std::string& name : excluded) {
    const detail::Call check{.subcommand = "check-ignore", .args = {"-q", "--", name}};
    if (detail::run_git(folder_, check, stop, hardening_).returncode != 0)
      not_ignored.push_back(name);
  }
  const std::vector<std::string> spec = pathspec_without(excluded);
  detail::checked(folder_,
                  {.subcommand = "add",
                   .args = joined({"-A"}, pathspec_without(not_ignored)),
                   .index_file = scratch.file(),
                   .pathspec_magic = true},
                  stop, hardening_);
  const detail::Call list{.subcommand = "ls-files",
                          .args = joined({"-s", "-z"}, spec),
                          .index_file = scratch.file(),
                          .max_output = kLargestListing,
                          .pathspec_magic = true};
  return parse_staged(detail::checked_bytes(folder_, list, stop, hardening_));
}

Entries Repository::head_entries(std::stop_token stop) const {
  if (!head_commit(stop)) return {};
  const detail::Call list{
      .subcommand = "ls-tree", .args = {"-r", "-z", "HEAD"}, .max_output = kLargestListing};
  return parse_tree(detail::checked_bytes(folder_, list, stop, hardening_));
}

Entries Repository::staged_entries(std::stop_token stop) const {
  const detail::Call list{
      .subcommand = "ls-files", .args = {"-s", "-z"}, .max_output = kLargestListing};
  return parse_staged(detail::checked_bytes(folder_, list, stop, hardening_));
}

std::optional<std::string> Repository::head_commit(std::stop_token stop) const {
  const detail::Call call{.subcommand = "rev-parse", .args = {"-q", "--verify", "HEAD^{commit}"}};
  process::Result result = detail::run_git(folder_, call, std::move(stop), hardening_);
  if (result.returncode == 1) return std::nullopt;  // an unborn branch
  if (result.returncode != 0) throw CommandError(call.subcommand, result.returncode, result.err);
  return text::strip(result.out);
}

std::string Repository::blob_content(const std::string& id, const std::string& path,
                                     std::size_t max_bytes, std::stop_token stop) const {
  const detail::Call call{.subcommand = "cat-file",
                          .args = {"--filters", "--path=" + path, id},
                          .max_output = max_bytes};
  return detail::checked_bytes(folder_, call, std::move(stop), hardening_);
}

void Repository::commit_entries(const std::map<std::string, std::optional<Entry>>& changes,
                                std::string_view message, std::stop_token stop) const {
  const std::string prefix = text::strip(detail::checked(
      folder_, {.subcommand = "rev-parse", .args = {"--show-prefix"}}, stop, hardening_));
  // New entries are given by their path from the top of the work tree; removals by their path
  // from folder(), as on a command line.
  std::string index_info;
  std::vector<std::string> removals{"--force-remove", "--"};
  for (const auto& [path, entry] : changes) {
    if (entry) {
      index_info += entry->mode + " " + entry->id + "\t" + prefix + path;
      index_info.push_back('\0');
    } else {
      removals.push_back(path);
    }
  }
  const auto apply = [&](const fs::path& index_file) {
    if (!index_info.empty()) {
      detail::checked(folder_,
                      {.subcommand = "update-index",
                       .args = {"-z", "--index-info"},
                       .input = index_info,
                       .index_file = index_file},
                      stop, hardening_);
    }
    if (removals.size() > 2) {
      detail::checked(folder_,
                      {.subcommand = "update-index", .args = removals, .index_file = index_file},
                      stop, hardening_);
    }
  };
  const ScratchIndex scratch;
  const std::vector<std::string> base =
      head_commit(stop) ? std::vector<std::string>{"HEAD"} : std::vector<std::string>{"--empty"};
  detail::checked(folder_, {.subcommand = "read-tree", .args = base, .index_file = scratch.file()},
                  stop, hardening_);
  apply(scratch.file());
  const detail::Call commit{.subcommand = "commit",
                            .args = {"-q", "--cleanup=verbatim", "-F", "-"},
                            .input = std::string(message),
                            .index_file = scratch.file()};
  detail::checked(folder_, commit, stop, hardening_);
  try {
    apply({});
  } catch (const CommandError& e) {
    throw StagingAreaError(e.what());
  }
}

}  // namespace git
