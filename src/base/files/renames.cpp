#include "base/files/renames.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {

// Whether a failed link(2) says that no link can be made of this entry here, rather than why
// the rename would fail as well.
bool no_link_here(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK;
}

}  // namespace

int rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
    if (::unlinkat(from_dir, from, 0) == 0) return 0;
    const int error = errno;
    ::unlinkat(to_dir, to, 0);
    errno = error;
    return -1;
  }
  if (!no_link_here(errno)) return -1;
  struct stat status {};
  if (::fstatat(to_dir, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(from_dir, from, to_dir, to);
}

}  // namespace files
