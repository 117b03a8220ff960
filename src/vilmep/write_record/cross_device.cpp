#include "vilmep/write_record/cross_device.hpp"

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

// Whether the extended attribute `name` is one a copy keeps: the user's own (but the overlay's)
// and POSIX ACLs.
bool kept_attribute(std::string_view name) {
  if (name.starts_with("user.")) return !name.starts_with("user.overlay.");
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// Whether a failure to give a copy an attribute or an owner is one the same file system would
// leave unsaid: it keeps no such attribute, or this process may not give it.
bool unkept(int error) {
  return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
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
    copy_attributes(in.get(), out.get());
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

void copy_attributes(int from, int to) {
  struct stat status {};
  if (::fstat(from, &status) != 0) fail(errno, "an entry to copy");
  struct stat made {};
  if (::fstat(to, &made) != 0) fail(errno, "a copy");
  // The owner first: a change of owner drops setuid and setgid bits, which the mode sets after.
  // Root gives both; another user the group alone, where it is one of theirs.
  if (made.st_uid != status.st_uid || made.st_gid != status.st_gid) {
    const uid_t owner = ::geteuid() == 0 ? status.st_uid : static_cast<uid_t>(-1);
    if (::fchown(to, owner, status.st_gid) != 0 && !unkept(errno)) fail(errno, "a copy's owner");
  }
  // The kernel lists at most 64 KiB of names.
  std::string names(std::size_t{64} << 10, '\0');
  const ssize_t size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) {
    if (unkept(errno)) return;
    fail(errno, "an entry's attributes");
  }
  std::string value;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string attribute(names.c_str() + at);
    at += attribute.size() + 1;
    if (!kept_attribute(attribute)) continue;
    const ssize_t length = ::fgetxattr(from, attribute.c_str(), nullptr, 0);
    if (length < 0 && errno == ENODATA) continue;  // removed meanwhile
    if (length < 0) fail(errno, attribute);
    value.resize(static_cast<std::size_t>(length));
    if (::fgetxattr(from, attribute.c_str(), value.data(), value.size()) != length)
      fail(errno == 0 ? EIO : errno, attribute);  // changed meanwhile
    if (::fsetxattr(to, attribute.c_str(), value.data(), value.size(), 0) != 0 && !unkept(errno))
      fail(errno, attribute);
  }
}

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
