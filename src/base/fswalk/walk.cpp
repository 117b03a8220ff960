#include <algorithm>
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

  bool excluded(std::string_view path) const { return options_.exclude && options_.exclude(path); }

  void scan(Node& node) {
    const std::string open_path =
        node.rel.empty() ? std::string(".") : node.rel.substr(0, node.rel.size() - 1);
    // A folder reached by its own path must still be one when opened (no link swapped in).
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (node.via_link ? 0 : O_NOFOLLOW);
    files::UniqueFd fd(::openat(root_fd_.get(), open_path.c_str(), flags));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return unreadable(node.rel, errno);
    const FileId id{st.st_dev, st.st_ino};
    if (node.via_link ? id != FileId{node.dev, node.ino} : !claim(id)) return;

    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) return unreadable(node.rel, errno);
    fd.release();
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
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });

    const int dir_fd = ::dirfd(dir.get());
    for (const Entry& entry : entries) {
      const Target target = classify(dir_fd, node.rel, entry);
      if (target.kind == Kind::kFile) {
        std::string path = node.rel + entry.name;
        if (!excluded(path)) node.files.push_back(std::move(path));
      } else if (target.kind == Kind::kFolder) {
        std::string path = node.rel + entry.name + '/';
        if (excluded(path)) continue;
        auto child = std::make_unique<Node>();
        child->rel = std::move(path);
        child->via_link = target.link;
        child->dev = target.id.dev;
        child->ino = target.id.ino;
        node.folders.push_back(std::move(child));
      }
    }
    for (auto& child : node.folders) {
      if (!child->via_link) pool_.schedule(*child);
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
