// resolve_abs_path: the one resolver of the agent's file tools.
#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vilmep/state.hpp"
#include "vilmep/utils.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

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
  if (n < 0) throw std::system_error(errno, std::generic_category(), p.string());
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// realpath() that also accepts components that do not exist yet (taken as written).
fs::path resolve_physically(const fs::path& absolute) {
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
    if (++links > kMaxLinks) {
      throw std::system_error(ELOOP, std::generic_category(), absolute.string());
    }
    const fs::path target = read_link(candidate);
    if (target.is_absolute()) result = "/";
    push_components(pending, target, true);
  }
  return result;
}

bool is_within(const fs::path& p, const fs::path& root) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *q != *r) return false;
  }
  return true;
}

}  // namespace

OutsideProjectRootError::OutsideProjectRootError(std::string path)
    : std::runtime_error(fmt::format("{} is outside the project root", path)),
      path_(std::move(path)) {}

fs::path resolve_abs_path(std::string_view path, const fs::path& root) {
  const fs::path real_root = resolve_physically(fs::absolute(root).lexically_normal());
  fs::path given(path);
  const fs::path joined = given.is_absolute() ? given : real_root / given;
  const fs::path resolved = resolve_physically(joined);
  if (!is_within(resolved, real_root)) throw OutsideProjectRootError(std::string(path));
  return resolved;
}

fs::path resolve_abs_path(std::string_view path) {
  return resolve_abs_path(path, get_project_state().project_root);
}

}  // namespace vilmep
