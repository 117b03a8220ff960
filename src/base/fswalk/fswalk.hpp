// Listing the files below a folder, fast and safely: several threads read folders at once,
// excluded folders are never opened, symbolic links are followed only while they stay inside
// the root, and every folder is read at most once, so link cycles end.
//
//   gitignore::Matcher ignore(lines);
//   std::vector<std::string> files = fswalk::list_files(
//       root, {.exclude = [&](std::string_view p) { return ignore.matches(p); }});
//
// Paths are relative to the root with "/" between names ("src/app/main.py"); a folder's path,
// as `exclude` sees it, ends in "/". Only files are listed (regular files and links to them),
// each once per path. Links whose target is missing, loops back on itself, or resolves outside
// the root are left out, as are sockets, devices and pipes; hidden names get no special
// treatment. A folder reached both by its own path and through links is read by its own path
// (links to it are left out); when it is only reachable through links, the link the walk meets
// first reads it (the one whose files come first in the list).
//
// Depth: each folder is opened relative to its parent's open descriptor (or, past a bound on
// the folders held open, by its path from the root taken in steps), so paths longer than the
// kernel's 4,096-byte limit are walked and listed like any other. A link whose target's path
// is longer than that limit cannot be checked against the root and is left out.
//
// Order: a depth-first walk with an explicit stack; each folder's entries are taken in byte
// order of their names, its files listed together, and of its subfolders the last is walked
// first (the order of a walk that pushes subfolders as it lists them). The same tree always
// gives the same list.
//
// Rules that change from folder to folder (ignore files that folders hold) come as a
// FolderFilter: the walk enters a folder's filter from its parent's when it has opened the
// folder, so each folder's own file is read once, through the folder's descriptor.
//
// Threads: list_files blocks; it starts its worker threads and joins them before it returns.
// `exclude` and the filters are called from those threads concurrently and must be safe for
// that.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fswalk {

// What to do with a folder that cannot be opened or read (no permission, replaced by a link).
// A folder that vanished, or became a file, between its parent's listing and its own is left
// out in either case: it is no longer part of the tree.
enum class OnUnreadable {
  kSkip,  // leave it and what lies below it out
  kFail,  // stop the walk with WalkError
};

// The rules that judge the entries of one folder.
class FolderFilter {
 public:
  virtual ~FolderFilter() = default;
  // Whether to leave out the entry `path` of this filter's folder (relative to the root; a
  // folder's path ends in "/"). An excluded folder is not opened.
  [[nodiscard]] virtual bool exclude(std::string_view path) const = 0;
  // The filter of the subfolder `path` ("a/b/") of this filter's folder, which the walk has
  // opened as `folder_fd` and is about to read; null leaves the folder out, with everything
  // below it.
  [[nodiscard]] virtual std::shared_ptr<const FolderFilter> enter(std::string_view path,
                                                                  int folder_fd) const = 0;
};

struct Options {
  // Answers true for entries to leave out; an excluded folder is not opened. Empty: keep all.
  std::function<bool(std::string_view path)> exclude;
  // The root folder's filter, which judges too; null: none.
  std::shared_ptr<const FolderFilter> filter;
  OnUnreadable on_unreadable = OnUnreadable::kSkip;
  // Threads reading folders; 0 picks one per core, at most 8.
  unsigned threads = 0;
};

// A folder or link that could not be read, with the absolute path concerned.
class WalkError : public std::system_error {
 public:
  WalkError(std::string path, std::error_code code);
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lists the files below `root` (made absolute against the current folder). Throws WalkError
// when the root itself cannot be opened, and for unreadable folders below it when
// `on_unreadable` is kFail; no partial list is returned then.
[[nodiscard]] std::vector<std::string> list_files(const std::filesystem::path& root,
                                                  const Options& options = {});

}  // namespace fswalk
