#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/fswalk/fswalk.hpp"
#include "base/fswalk/internal/scan_pool.hpp"

namespace fswalk {

namespace fs = std::filesystem;
using internal::Node;

WalkError::WalkError(std::string path, std::error_code code)
    : std::system_error(code, "cannot read " + path), path_(std::move(path)) {}

namespace {

constexpr unsigned kMaxThreads = 8;
// Folders kept open at once for their subfolders to be opened relative to them (a deep tree
// with pending folders at every level would hold one per level); past this, subfolders are
// opened by their path from the root.
constexpr int kMaxHeldFolders = 256;
// Paths opened in one call stay below this length; longer ones are walked in steps.
constexpr std::size_t kPathStep = 2048;

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const {
    return std::hash<ino_t>{}(id.ino) ^ (std::hash<dev_t>{}(id.dev) << 1);
  }
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct Entry {
  std::string name;
  unsigned char type;
};

enum class Kind { kSkip, kFile, kFolder };

struct Target {
  Kind kind = Kind::kSkip;
  bool link = false;
  FileId id{};
};

bool is_within(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

class Walker {
 public:
  Walker(const fs::path& root, const Options& options)
      : options_(options),
        root_(normal_root(root)),
        root_fd_(open_root(root_)),
        root_real_(real_root(root_)),
        pool_(thread_count(options.threads), [this](Node& node) { scan(node); }) {}

  // Reads every folder reachable without links first, so that they own their identities; the
  // folders behind links are then read in output order, each only when still unclaimed.
  std::vector<std::string> run() {
    auto root = std::make_unique<Node>();
    root->filter = options_.filter;
    pool_.run(*root);
    std::vector<std::string> out;
    // Each node is freed once its files are taken and its folders stacked: no deep recursion
    // of destructors, and memory goes back as the list grows.
    std::vector<std::unique_ptr<Node>> stack;
    stack.push_back(std::move(root));
    while (!stack.empty()) {
      const std::unique_ptr<Node> node = std::move(stack.back());
      stack.pop_back();
      if (node->via_link) {
        if (!claim({node->dev, node->ino})) continue;
        pool_.run(*node);
      }
      for (std::string& file : node->files)
        out.push_back(std::move(file));
      for (auto& folder : node->folders)
        stack.push_back(std::move(folder));
    }
    return out;
  }

 private:
  static std::string normal_root(const fs::path& root) {
    std::string path = fs::absolute(root).lexically_normal().string();
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
  }

  static int open_root(const std::string& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw WalkError(root, std::error_code(errno, std::generic_category()));
    return fd;
  }

  static std::string real_root(const std::string& root) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    if (!real) throw WalkError(root, std::error_code(errno, std::generic_category()));
    return real.get();
  }

  static unsigned thread_count(unsigned wanted) {
    if (wanted > 0) return wanted;
    return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
  }

  bool claim(FileId id) {
    std::lock_guard lock(claims_mu_);
    return claimed_.insert(id).second;
  }

  std::string absolute(std::string_view rel) const {
    std::string path = root_;
    if (!rel.empty()) {
      if (path != "/") path += '/';
      path += rel;
    }
    if (path.size() > 1 && path.ends_with('/')) path.pop_back();
    return path;
  }

  // A folder or entry that cannot be read: left out, or the end of the walk.
  void unreadable(std::string_view rel, int error) const {
    if (options_.on_unreadable == OnUnreadable::kFail) {
      throw WalkError(absolute(rel), std::error_code(error, std::generic_category()));
    }
  }

  bool excluded(std::string_view path, const FolderFilter* filter) const {
    return (options_.exclude && options_.exclude(path)) || (filter && filter->exclude(path));
  }

  // Opens the folder of `node`: relative to its open parent when it has one, else by its path
  // from the root, in steps of at most kPathStep bytes (the kernel refuses longer paths).
  int open_folder(Node& node) const {
    // A folder reached by its own path must still be one when opened (no link swapped in).
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (node.via_link ? 0 : O_NOFOLLOW);
    if (node.rel.empty()) return ::openat(root_fd_.get(), ".", flags);
    std::string_view path(node.rel);
    path.remove_suffix(1);
    if (node.parent_dir) {
      const std::string name(path.substr(path.rfind('/') + 1));
      const int fd = ::openat(node.parent_dir->get(), name.c_str(), flags);
      node.parent_dir.reset();
      return fd;
    }
    files::UniqueFd step;  // the folder reached so far; the root while empty
    while (path.size() >= kPathStep) {
      const std::size_t cut = path.rfind('/', kPathStep - 1);
      if (cut == std::string_view::npos || cut == 0) {
        errno = ENAMETOOLONG;
        return -1;
      }
      const std::string part(path.substr(0, cut));
      // Links inside the path are followed, as one openat() of the whole path would.
      const int next = ::openat(step ? step.get() : root_fd_.get(), part.c_str(),
                                O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) return -1;
      step.reset(next);
      path.remove_prefix(cut + 1);
    }
    return ::openat(step ? step.get() : root_fd_.get(), std::string(path).c_str(), flags);
  }

  // `fd`, taken over and shared with the subfolders that open themselves relative to it; null
  // (and `fd` left as it is) when too many folders are held already.
  std::shared_ptr<const files::UniqueFd> share_folder(files::UniqueFd& fd) {
    if (held_folders_.fetch_add(1) >= kMaxHeldFolders) {
      --held_folders_;
      return nullptr;
    }
    return std::shared_ptr<const files::UniqueFd>(new files::UniqueFd(std::move(fd)),
                                                  [this](const files::UniqueFd* held) {
                                                    delete held;
                                                    --held_folders_;
                                                  });
  }

  void scan(Node& node) {
    files::UniqueFd fd(open_folder(node));
    // A folder removed (or replaced by a file) since its parent was read is simply gone.
    if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) return;
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return unreadable(node.rel, errno);
    const FileId id{st.st_dev, st.st_ino};
    if (node.via_link ? id != FileId{node.dev, node.ino} : !claim(id)) return;
    std::shared_ptr<const FolderFilter> filter = std::move(node.filter);
    if (filter && !node.rel.empty()) {
      filter = filter->enter(node.rel, fd.get());
      if (!filter) return;
    }

    files::UniqueFd reading(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));  // fd stays for the entries
    if (reading.get() < 0) return unreadable(node.rel, errno);
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(reading.get()));
    if (!dir) return unreadable(node.rel, errno);
    reading.release();
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) return unreadable(node.rel, errno);
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
    }
    dir.reset();
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const int dir_fd = fd.get();
    for (const Entry& entry : entries) {
      const Target target = classify(dir_fd, node.rel, entry);
      if (target.kind == Kind::kFile) {
        std::string path = node.rel + entry.name;
        if (!excluded(path, filter.get())) node.files.push_back(std::move(path));
      } else if (target.kind == Kind::kFolder) {
        std::string path = node.rel + entry.name + '/';
        if (excluded(path, filter.get())) continue;
        auto child = std::make_unique<Node>();
        child->rel = std::move(path);
        child->filter = filter;
        child->via_link = target.link;
        child->dev = target.id.dev;
        child->ino = target.id.ino;
        node.folders.push_back(std::move(child));
      }
    }
    std::shared_ptr<const files::UniqueFd> shared;
    bool shared_once = false;
    for (auto& child : node.folders) {
      if (child->via_link) continue;
      if (!std::exchange(shared_once, true)) shared = share_folder(fd);
      child->parent_dir = shared;  // null: opened by its path
      pool_.schedule(*child);
    }
  }

  Target classify(int dir_fd, const std::string& rel, const Entry& entry) const {
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) unreadable(rel + entry.name, errno);
        return {};
      }
      type = S_ISREG(st.st_mode)   ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
                                   : DT_UNKNOWN;
    }
    switch (type) {
      case DT_REG:
        return {Kind::kFile};
      case DT_DIR:
        return {Kind::kFolder};
      case DT_LNK:
        return follow_link(dir_fd, rel, entry.name);
      default:
        return {};
    }
  }

  // What a symbolic link leads to, when that exists, is a file or folder, and lies inside
  // the root; anything else is left out.
  Target follow_link(int dir_fd, const std::string& rel, const std::string& name) const {
    files::UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
    if (fd.get() < 0) {
      const int error = errno;
      if (error != ENOENT && error != ELOOP && error != ENOTDIR && error != ENAMETOOLONG) {
        unreadable(rel + name, error);
      }
      return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      unreadable(rel + name, errno);
      return {};
    }
    const Kind kind = S_ISREG(st.st_mode)   ? Kind::kFile
                      : S_ISDIR(st.st_mode) ? Kind::kFolder
                                            : Kind::kSkip;
    if (kind == Kind::kSkip || !inside_root(fd.get(), rel + name)) return {};
    return {kind, /*link=*/true, {st.st_dev, st.st_ino}};
  }

  // Where an open descriptor leads, through the kernel's own record of its path (realpath()
  // of the entry when /proc is missing).
  bool inside_root(int fd, const std::string& rel) const {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(proc, buffer, sizeof buffer);
    if (n > 0 && n < static_cast<ssize_t>(sizeof buffer) && buffer[0] == '/') {
      return is_within(std::string_view(buffer, static_cast<std::size_t>(n)), root_real_);
    }
    char* real = ::realpath(absolute(rel).c_str(), nullptr);
    if (real == nullptr) return false;
    const bool inside = is_within(real, root_real_);
    std::free(real);
    return inside;
  }

  const Options& options_;
  std::string root_;  // absolute, lexically normal, no trailing "/"
  files::UniqueFd root_fd_;
  std::string root_real_;  // with symbolic links resolved
  std::atomic<int> held_folders_ = 0;
  std::mutex claims_mu_;
  std::unordered_set<FileId, FileIdHash> claimed_;
  internal::ScanPool pool_;  // last: its threads stop before the rest goes
};

}  // namespace

std::vector<std::string> list_files(const fs::path& root, const Options& options) {
  Walker walker(root, options);
  return walker.run();
}

}  // namespace fswalk
