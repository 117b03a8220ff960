#include "base/files/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace files {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int err, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), path.string());
}

// Writes every byte; answers errno on failure, 0 on success.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads `fd` to its end, handing each chunk to `sink`. Throws std::system_error naming `path`.
template <class Sink>
void for_each_chunk(int fd, const fs::path& path, Sink&& sink) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, path);
    }
    if (n == 0) return;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

std::string temp_name(const fs::path& target) {
  std::random_device rd;
  return fmt::format(".{}.tmp.{}.{:08x}", target.filename().string(), ::getpid(), rd());
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::string> passwd_home(const char* name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = name ? ::getpwnam_r(name, &pw, buf.data(), buf.size(), &found)
                : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;
  return std::string(pw.pw_dir);
}

constexpr int kMaxLinks = 40;

// The components of `p` in order, without the root.
void push_components(std::deque<std::string>& out, const fs::path& p, bool front) {
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path())
    parts.push_back(part.string());
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

std::string read_link(const fs::path& p) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) throw_errno(errno, p);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string read_file(const fs::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno(errno, path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);
  std::string out;
  for_each_chunk(fd.get(), path, [&](std::string_view chunk) { out.append(chunk); });
  return out;
}

void write_atomic(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) throw_errno(EISDIR, path);

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const fs::path tmp = dir / temp_name(target);
  files::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            exists ? 0600 : options.new_file_mode));
  if (fd.get() < 0) throw_errno(errno, path);

  int err = 0;
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) err = errno;
  if (err == 0) err = write_all(fd.get(), data);
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  const int close_err = fd.close();
  if (err == 0) err = close_err;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw_errno(err, path);
  }
  sync_directory(dir);
}

void copy_with_metadata(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) throw_errno(errno, from);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throw_errno(errno, from);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, from);
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throw_errno(errno, to);
  for_each_chunk(in.get(), from, [&](std::string_view chunk) {
    if (int err = write_all(out.get(), chunk)) throw_errno(err, to);
  });
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw_errno(errno, to);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) throw_errno(errno, to);
  if (int err = out.close()) throw_errno(err, to);
}

void append_file(const fs::path& path, std::string_view data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (fd.get() < 0) throw_errno(errno, path);
  if (int err = write_all(fd.get(), data)) throw_errno(err, path);
  if (int err = fd.close()) throw_errno(err, path);
}

bool is_regular_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF) return false;
  throw_errno(err, path);
}

fs::path real_path(const fs::path& absolute) {
  std::deque<std::string> pending;
  push_components(pending, absolute, false);
  fs::path result = "/";
  int links = 0;
  bool missing = false;  // a component did not exist: the rest is taken lexically
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path candidate = result / part;
    struct stat st {};
    if (missing || ::lstat(candidate.c_str(), &st) != 0) {
      missing = true;
      result = std::move(candidate);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      result = std::move(candidate);
      continue;
    }
    if (++links > kMaxLinks) throw_errno(ELOOP, absolute);
    const fs::path target = read_link(candidate);
    if (target.is_absolute()) result = "/";
    push_components(pending, target, true);
  }
  return result;
}

bool is_within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

fs::path home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  if (auto pw = passwd_home(nullptr)) return fs::path(*pw);
  throw std::runtime_error("cannot determine the home directory");
}

std::string expand_user(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const std::size_t end = std::min(path.find('/'), path.size());
  const std::string name(path.substr(1, end - 1));
  std::optional<std::string> home;
  if (name.empty()) {
    try {
      home = home_directory().string();
    } catch (const std::runtime_error&) {
      return std::string(path);
    }
  } else {
    home = passwd_home(name.c_str());
    if (!home) return std::string(path);
  }
  while (home->size() > 1 && home->ends_with('/'))
    home->pop_back();
  if (*home == "/" && end < path.size()) home->clear();
  std::string out = *home + std::string(path.substr(end));
  return out.empty() ? "/" : out;
}

std::string expand_vars(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] != '$' || i + 1 >= path.size()) {
      out += path[i++];
      continue;
    }
    std::size_t name_begin = i + 1;
    std::size_t name_end = name_begin;
    std::size_t ref_end;
    if (path[name_begin] == '{') {
      const std::size_t close = path.find('}', name_begin + 1);
      if (close == std::string_view::npos) {
        out += path[i++];
        continue;
      }
      name_begin += 1;
      name_end = close;
      ref_end = close + 1;
    } else {
      while (name_end < path.size() && is_name_char(path[name_end]))
        ++name_end;
      if (name_end == name_begin) {
        out += path[i++];
        continue;
      }
      ref_end = name_end;
    }
    const std::string name(path.substr(name_begin, name_end - name_begin));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value != nullptr) {
      out += value;
    } else {
      out += path.substr(i, ref_end - i);
    }
    i = ref_end;
  }
  return out;
}

}  // namespace files
