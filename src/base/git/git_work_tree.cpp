// The work tree as git sees it and the ids it would give its files, HEAD's and the staging
// area's files, commits of exactly the given entries, through scratch indexes that leave the
// user's staging area alone, and the operation (a merge, a rebase) the repository has in progress.
#include <cstdlib>
#include <iterator>
#include <set>
#include <string_view>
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

// Paths named to one `git hash-object` at most: so many, or so many bytes of them.
constexpr std::size_t kPathsPerHash = 2000;
constexpr std::size_t kPathBytesPerHash = std::size_t{128} << 10;

// Whether `err`, what a failed `git hash-object` wrote (in the C locale), ends with the message
// git dies with when it cannot read `path`: it could not open it (gone, no permission) or could
// not hash what it opened (a folder). Warnings may come before it; the path is as it was named.
bool cannot_read(std::string_view err, const std::string& path) {
  if (err.ends_with('\n')) err.remove_suffix(1);
  const auto last_line_from = [err](std::size_t at) {
    return at != std::string_view::npos && (at == 0 || err[at - 1] == '\n');
  };
  const std::string unopened = "fatal: could not open '" + path + "' for reading: ";
  const std::size_t at = err.rfind(unopened);
  if (last_line_from(at) && err.find('\n', at + unopened.size()) == std::string_view::npos)
    return true;
  const std::string unhashed = "fatal: Unable to hash " + path;
  return err.ends_with(unhashed) && last_line_from(err.size() - unhashed.size());
}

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
  return work_tree_files(excluded, std::move(stop)).files;
}

Repository::WorkTreeFiles Repository::work_tree_files(const std::vector<std::string>& excluded,
                                                      std::stop_token stop) const {
  const detail::ScratchIndex scratch;
  const fs::path staging_area = index_file(stop);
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
  const detail::Call list{.subcommand = "ls-files",
                          .args = joined({"-s", "-z"}, spec),
                          .index_file = scratch.file(),
                          .max_output = kLargestListing,
                          .pathspec_magic = true};
  Entries started = parse_staged(detail::checked_bytes(folder_, list, stop, hardening_));
  WorkTreeFiles found;
  found.nested = nested_repositories(started, scratch.file(), spec, stop);
  if (copied) found.staged = std::move(started);
  // `git add` would look inside each (for a submodule's changes, with its own settings and
  // filters): none is named to it.
  std::vector<std::string> add_spec = joined({"-A"}, pathspec_without(not_ignored));
  for (const std::string& path : found.nested)
    add_spec.push_back(":(exclude,literal)" + path);
  detail::checked(
      folder_,
      {.subcommand = "add", .args = add_spec, .index_file = scratch.file(), .pathspec_magic = true},
      stop, hardening_);
  found.files = parse_staged(detail::checked_bytes(folder_, list, stop, hardening_));
  return found;
}

std::vector<std::string> Repository::nested_repositories(const Entries& indexed,
                                                         const fs::path& index_file,
                                                         const std::vector<std::string>& spec,
                                                         std::stop_token stop) const {
  std::set<std::string> nested;
  for (const auto& [path, entry] : indexed)
    if (entry.mode == "160000") nested.insert(path);
  // Untracked files one by one, and each repository git would not enter as "<path>/".
  const detail::Call untracked{.subcommand = "ls-files",
                               .args = joined({"-o", "-z", "--exclude-standard"}, spec),
                               .index_file = index_file,
                               .max_output = kLargestListing,
                               .pathspec_magic = true};
  const std::string listing = detail::checked_bytes(folder_, untracked, stop, hardening_);
  for (std::size_t pos = 0; pos < listing.size();) {
    std::string path = detail::field(listing, pos);
    if (path.size() > 1 && path.ends_with('/')) {
      path.pop_back();
      nested.insert(std::move(path));
    }
  }
  return {nested.begin(), nested.end()};
}

std::map<std::string, std::string> Repository::blob_ids(const std::vector<std::string>& paths,
                                                        std::stop_token stop) const {
  std::map<std::string, std::string> ids;
  std::size_t next = 0;
  while (next < paths.size()) {
    detail::Call call{.subcommand = "hash-object", .args = {"--"}, .c_locale = true};
    std::size_t end = next;
    for (std::size_t bytes = 0;
         end < paths.size() && end - next < kPathsPerHash && bytes < kPathBytesPerHash; ++end) {
      bytes += paths[end].size() + 1;
      call.args.push_back(paths[end]);
    }
    const process::Result result = detail::run_git(folder_, call, stop, hardening_);
    // An id a line, in the order named, up to the first path that could not be hashed.
    for (std::string& id : detail::lines(result.out)) {
      if (next == end) break;
      ids.emplace(paths[next++], std::move(id));
    }
    if (result.returncode == 0) {
      next = end;
      continue;
    }
    // That path has none; any other failure is git's own.
    if (next == end || !cannot_read(result.err, paths[next]))
      throw CommandError(call.subcommand, result.returncode, result.err);
    ++next;
  }
  return ids;
}

bool Repository::trusts_executable_bit(std::stop_token stop) const {
  const detail::Call call{.subcommand = "config", .args = {"--bool", "--get", "core.fileMode"}};
  const process::Result result = detail::run_git(folder_, call, std::move(stop), hardening_);
  if (result.returncode == 1) return true;  // not set
  if (result.returncode != 0) throw CommandError(call.subcommand, result.returncode, result.err);
  return text::strip(result.out) != "false";
}

Entries Repository::head_entries(std::stop_token stop) const {
  if (!head_commit(stop)) return {};
  return tree_entries("HEAD", stop);
}

Entries Repository::tree_entries(const std::string& commit, std::stop_token stop) const {
  const detail::Call list{
      .subcommand = "ls-tree", .args = {"-r", "-z", commit}, .max_output = kLargestListing};
  return parse_tree(detail::checked_bytes(folder_, list, stop, hardening_));
}

std::optional<std::string> Repository::first_parent(const std::string& commit,
                                                    std::stop_token stop) const {
  const detail::Call call{.subcommand = "rev-list", .args = {"--parents", "-n", "1", commit, "--"}};
  const std::vector<std::string> ids =
      text::split(text::strip(detail::checked(folder_, call, std::move(stop), hardening_)), " ");
  if (ids.size() < 2) return std::nullopt;
  return ids[1];
}

std::string Repository::commit_message(const std::string& commit, std::stop_token stop) const {
  // The commit object's text after its headers.
  const std::string object = detail::checked_bytes(
      folder_, {.subcommand = "cat-file", .args = {"commit", commit}}, std::move(stop), hardening_);
  const std::size_t body = object.find("\n\n");
  return body == std::string::npos ? "" : object.substr(body + 2);
}

void Repository::stage_entries(const std::map<std::string, std::optional<Entry>>& changes,
                               std::stop_token stop) const {
  stage_in_index(changes, {}, folder_, std::move(stop));
}

Entries Repository::whole_tree_entries(const std::string& commit, std::stop_token stop) const {
  const detail::Call list{.subcommand = "ls-tree",
                          .args = {"-r", "-z", "--full-tree", commit},
                          .max_output = kLargestListing};
  return parse_tree(detail::checked_bytes(folder_, list, stop, hardening_));
}

Entries Repository::staged_entries(std::stop_token stop) const {
  const detail::Call list{
      .subcommand = "ls-files", .args = {"-s", "-z"}, .max_output = kLargestListing};
  return parse_staged(detail::checked_bytes(folder_, list, stop, hardening_));
}

namespace {

// Runs `call` with `paths` after its arguments, in batches of paths, and answers what `parse`
// makes of each output together.
template <typename Parse>
Entries entries_in_batches(const fs::path& folder, const detail::Call& call,
                           const std::vector<std::string>& paths, std::stop_token stop,
                           const detail::Hardening& hardening, Parse parse) {
  Entries entries;
  for (std::size_t next = 0; next < paths.size();) {
    detail::Call batch = call;
    batch.args.push_back("--");
    for (std::size_t bytes = 0;
         next < paths.size() && batch.args.size() < kPathsPerHash && bytes < kPathBytesPerHash;
         ++next) {
      bytes += paths[next].size() + 1;
      batch.args.push_back(paths[next]);
    }
    entries.merge(parse(detail::checked_bytes(folder, batch, stop, hardening)));
  }
  return entries;
}

}  // namespace

Entries Repository::staged_entries_of(const std::vector<std::string>& paths,
                                      std::stop_token stop) const {
  const detail::Call list{
      .subcommand = "ls-files", .args = {"-s", "-z"}, .max_output = kLargestListing};
  return entries_in_batches(folder_, list, paths, std::move(stop), hardening_, parse_staged);
}

Entries Repository::head_entries_of(const std::vector<std::string>& paths,
                                    std::stop_token stop) const {
  if (paths.empty() || !head_commit(stop)) return {};
  const detail::Call list{
      .subcommand = "ls-tree", .args = {"-r", "-z", "HEAD"}, .max_output = kLargestListing};
  return entries_in_batches(folder_, list, paths, std::move(stop), hardening_, parse_tree);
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

void Repository::stage_in_index(const std::map<std::string, std::optional<Entry>>& changes,
                                const fs::path& index_file, const fs::path& from,
                                std::stop_token stop) const {
  const std::string prefix = from == top_ ? std::string() : this->prefix(stop);
  // New entries are given by their path from the top of the work tree; removals by their path
  // from `from`, as on a command line.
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
  if (!index_info.empty()) {
    detail::checked(from,
                    {.subcommand = "update-index",
                     .args = {"-z", "--index-info"},
                     .input = index_info,
                     .index_file = index_file},
                    stop, hardening_);
  }
  if (removals.size() > 2) {
    detail::checked(from,
                    {.subcommand = "update-index", .args = removals, .index_file = index_file},
                    stop, hardening_);
  }
}

HookChanges Repository::commit_entries(const std::map<std::string, std::optional<Entry>>& changes,
                                       std::string_view message, std::stop_token stop) const {
  const std::optional<std::string> parent = head_commit(stop);
  const detail::ScratchIndex scratch;
  const std::vector<std::string> base =
      parent ? std::vector<std::string>{*parent} : std::vector<std::string>{"--empty"};
  detail::checked(folder_, {.subcommand = "read-tree", .args = base, .index_file = scratch.file()},
                  stop, hardening_);
  stage_in_index(changes, scratch.file(), folder_, stop);
  const detail::Call commit{.subcommand = "commit",
                            .args = {"-q", "--cleanup=verbatim", "-F", "-"},
                            .input = std::string(message),
                            .index_file = scratch.file()};
  detail::checked(folder_, commit, stop, hardening_);

  // What the hooks made of the commit: its whole tree against the parent's with exactly
  // `changes`, by paths from the top of the work tree.
  const std::string prefix = this->prefix(stop);
  const std::string made = head_commit(stop).value_or("");
  Entries expected = parent ? whole_tree_entries(*parent, stop) : Entries{};
  std::map<std::string, std::string> given;  // the path from the top -> the path as given
  for (const auto& [path, entry] : changes) {
    given.emplace(prefix + path, path);
    if (entry) {
      expected.insert_or_assign(prefix + path, *entry);
    } else {
      expected.erase(prefix + path);
    }
  }
  const Entries actual = whole_tree_entries(made, stop);
  std::set<std::string> paths;
  for (const Entries* listing : {&std::as_const(expected), &actual})
    for (const auto& [path, entry] : *listing)
      paths.insert(path);
  const auto entry_in = [](const Entries& listing,
                           const std::string& path) -> std::optional<Entry> {
    const auto found = listing.find(path);
    if (found == listing.end()) return std::nullopt;
    return found->second;
  };
  HookChanges hooked;
  std::map<std::string, std::optional<Entry>> committed = changes;
  std::map<std::string, std::optional<Entry>> taken_back;
  for (const std::string& path : paths) {
    const std::optional<Entry> want = entry_in(expected, path);
    const std::optional<Entry> got = entry_in(actual, path);
    if (want == got) continue;
    if (const auto goal = given.find(path); goal != given.end()) {
      hooked.changed.push_back(goal->second);
      committed[goal->second] = got;
    } else {
      hooked.taken_out.push_back(path);
      taken_back.emplace(path, want);
    }
  }
  if (!taken_back.empty()) replace_head_commit(made, parent, taken_back, stop);
  try {
    stage_in_index(committed, {}, folder_, stop);
  } catch (const CommandError& e) {
    throw StagingAreaError(e.what());
  }
  return hooked;
}

void Repository::replace_head_commit(const std::string& made,
                                     const std::optional<std::string>& parent,
                                     const std::map<std::string, std::optional<Entry>>& entries,
                                     std::stop_token stop) const {
  const detail::ScratchIndex scratch;
  detail::checked(folder_,
                  {.subcommand = "read-tree", .args = {made}, .index_file = scratch.file()}, stop,
                  hardening_);
  stage_in_index(entries, scratch.file(), top_, stop);
  const std::string tree = text::strip(detail::checked(
      folder_, {.subcommand = "write-tree", .index_file = scratch.file()}, stop, hardening_));
  // The message as the hooks left it.
  const std::string message = commit_message(made, stop);
  std::vector<std::string> args{tree};
  if (parent) args.insert(args.end(), {"-p", *parent});
  const std::string replacement = text::strip(detail::checked(
      folder_, {.subcommand = "commit-tree", .args = args, .input = message}, stop, hardening_));
  detail::checked(
      folder_,
      {.subcommand = "update-ref",
       .args = {"-m", "commit: without the files a hook added", "HEAD", replacement, made}},
      stop, hardening_);
}

std::optional<std::string> Repository::operation_in_progress(std::stop_token stop) const {
  std::vector<std::string> found = places_ ? places_->operation_marks : std::vector<std::string>{};
  if (!places_) {
    std::vector<std::string> args{"--path-format=absolute"};
    for (const detail::OperationMark& mark : detail::kOperationMarks)
      args.insert(args.end(), {"--git-path", mark.file});
    found = detail::lines(detail::checked_bytes(folder_, {.subcommand = "rev-parse", .args = args},
                                                stop, hardening_));
  }
  for (std::size_t i = 0; i < found.size() && i < std::size(detail::kOperationMarks); ++i) {
    std::error_code failed;
    if (fs::exists(fs::symlink_status(found[i], failed)))
      return detail::kOperationMarks[i].operation;
  }
  return std::nullopt;
}

}  // namespace git
