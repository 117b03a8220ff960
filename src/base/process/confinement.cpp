#include "base/process/confinement.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace process {

namespace fs = std::filesystem;

namespace {

enum class Mount { kRead, kPrivate, kWrite, kBound, kWork };

struct FolderMount {
  std::string path;
  Mount mount;
  std::string source;  // kBound only
};

// Binds at a path must follow the mount of every folder above it: sorted by path, a folder
// comes before what lies inside it.
std::vector<FolderMount> folder_mounts(const Confinement& c) {
  std::vector<FolderMount> mounts;
  for (const std::string& path : c.read_folders)
    mounts.push_back({path, Mount::kRead, ""});
  for (const std::string& path : c.private_folders)
    mounts.push_back({path, Mount::kPrivate, ""});
  for (const std::string& path : c.write_folders)
    mounts.push_back({path, Mount::kWrite, ""});
  for (const Bind& bind : c.bound_folders)
    mounts.push_back({bind.path, Mount::kBound, bind.source});
  if (!c.work_folder.empty()) mounts.push_back({c.work_folder, Mount::kWork, ""});
  std::stable_sort(mounts.begin(), mounts.end(),
                   [](const FolderMount& a, const FolderMount& b) { return a.path < b.path; });
  return mounts;
}

void add(std::vector<std::string>& out, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    out.emplace_back(word);
}

void add_read(std::vector<std::string>& out, const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return;
  if (fs::is_symlink(status)) {
    const fs::path target = fs::read_symlink(path, ec);
    if (!ec) add(out, {"--symlink", target.string(), path});
    return;
  }
  add(out, {"--ro-bind-try", path, path});
}

void add_hidden(std::vector<std::string>& out, const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return;
  if (fs::is_directory(status)) {
    add(out, {"--tmpfs", path, "--remount-ro", path});
    return;
  }
  add(out, {"--ro-bind", "/dev/null", path});
}

}  // namespace

std::vector<std::string> confined_argv(const Confinement& c, const std::vector<std::string>& argv,
                                       const std::string& cwd) {
  std::vector<std::string> out{c.program};
  add(out, {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--dev",
            "/dev", "--proc", "/proc"});
  switch (c.network) {
    case Network::kNone:
      break;
    case Network::kLoopback:
      add(out, {"--info-fd", std::to_string(kInfoFd), "--block-fd", std::to_string(kBlockFd)});
      break;
    case Network::kHost:
      add(out, {"--share-net"});
      break;
  }
  for (const auto& [path, mount, source] : folder_mounts(c)) {
    switch (mount) {
      case Mount::kRead:
        add_read(out, path);
        break;
      case Mount::kPrivate:
        add(out, {"--tmpfs", path});
        break;
      case Mount::kWrite:
        add(out, {"--bind-try", path, path});
        break;
      case Mount::kBound:
        add(out, {"--bind", source, path});
        break;
      case Mount::kWork:
        add(out, {"--bind", path, path});
        break;
    }
  }
  for (const std::string& path : c.hidden)
    add_hidden(out, path);
  for (const auto& [name, value] : c.env)
    add(out, {"--setenv", name, value});
  add(out, {"--chdir", cwd.empty() ? c.work_folder : cwd, "--"});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace process
