#include "vilmep/write_record/cross_device.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/files.hpp"
#include "base/files/renames.hpp"
#include "base/files/unique_fd.hpp"

#include "vilmep/session/own_folder_changes.hpp"

namespace vilmep {
namespace {

[[noreturn]] void fail(int error, const std::string& name) {
  throw std::system_error(error, std::generic_category(), name);
}

// Makes the one change `call` to the name `name` of the folder `into`: noted as this process's own
// where `own` (a project folder), else made as it is.
template <typename Call>
int named(bool own, int into, const std::string& name, Call&& call) {
  return own ? change_own_folder(into, name, call) : call();
}

// Copies the regular file under a name of its own first, renamed to `to` once whole, so that a
// name `to` never holds part of a copy, not even after a kill.
void copy_file(int from, const std::string& name, int into, const std::string& to, bool own) {
  const files::UniqueFd in(
      ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) fail(errno, name);
  // What was opened is what is copied: a regular file, whatever took its name meanwhile.
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) fail(errno, name);
  if (!S_ISREG(status.st_mode)) fail(EINVAL, name);
  const std::string partial = to + ".copying";
  files::UniqueFd out;
  if (named(own, into, partial, [&] {
        out.reset(::openat(into, partial.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        return out ? 0 : -1;
      }) != 0) {
    fail(errno, to);
  }
  try {
    files::copy_with_metadata(in.get(), std::move(out), name, to);
    if (named(own, into, to, [&] {
          return files::rename_noreplace(into, partial.c_str(), into, to.c_str());
        }) != 0) {
      fail(errno, to);
    }
  } catch (...) {
    named(own, into, partial, [&] { return ::unlinkat(into, partial.c_str(), 0); });
    throw;
  }
}

void copy_link(int from, const std::string& name, const struct stat& status, int into,
               const std::string& to, bool own) {
  std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
  const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
  if (n < 0) fail(errno, name);
  if (static_cast<std::size_t>(n) >= target.size()) fail(EIO, name);  // changed meanwhile
  target.resize(static_cast<std::size_t>(n));
  if (named(own, into, to, [&] { return ::symlinkat(target.c_str(), into, to.c_str()); }) != 0)
    fail(errno, to);
}

}  // namespace

void copy_entry(int from, const std::string& name, int into, const std::string& to,
                bool own_names) {
  struct stat status {};
  if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, name);
  if (S_ISREG(status.st_mode)) return copy_file(from, name, into, to, own_names);
  if (S_ISLNK(status.st_mode)) return copy_link(from, name, status, into, to, own_names);
  fail(EINVAL, name);
}

void move_entry(int from, const std::string& name, int into, const std::string& to) {
  if (files::rename_noreplace(from, name.c_str(), into, to.c_str()) == 0) return;
  if (errno != EXDEV) fail(errno, name);
  copy_entry(from, name, into, to);
  if (::unlinkat(from, name.c_str(), 0) != 0) {
    const int error = errno;
    ::unlinkat(into, to.c_str(), 0);
    fail(error, name);
  }
}

bool same_mount(int a, int b) {
  struct statx first {
  }, second{};
  if (::statx(a, "", AT_EMPTY_PATH, STATX_MNT_ID, &first) != 0 ||
      ::statx(b, "", AT_EMPTY_PATH, STATX_MNT_ID, &second) != 0) {
    return false;
  }
  if (first.stx_dev_major != second.stx_dev_major || first.stx_dev_minor != second.stx_dev_minor)
    return false;
  // Where the kernel cannot say which mount, the file system decides.
  if ((first.stx_mask & second.stx_mask & STATX_MNT_ID) == 0) return true;
  return first.stx_mnt_id == second.stx_mnt_id;
}

}  // namespace vilmep
