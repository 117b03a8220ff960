/*
 * Opens a lock file through ProjectFile, checks that it is a regular one and tries an exclusive
 * flock without waiting. The descriptor then moves into the returned ProjectLock, so the lock
 * lasts as long as that object keeps it open.
 */
#include "vilmep/session/project_lock.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "vilmep/session/project_file.hpp"

namespace vilmep {

std::optional<ProjectLock> ProjectLock::try_take(const std::filesystem::path& root,
                                                 const std::string& relative,
                                                 LockFileMissing missing) {
  const ProjectFile file = ProjectFile::below(root, relative);
  const bool create = missing == LockFileMissing::kCreate;
  if (create) file.make_folders();
  files::UniqueFd fd;
  try {
    fd = file.open(O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  } catch (const std::system_error& error) {
    // With kCreate a missing file is a real failure, since the open should have made it.
    if (create || error.code() != std::errc::no_such_file_or_directory) throw;
    return ProjectLock(files::UniqueFd());
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), relative);
  if (!S_ISREG(info.st_mode))
    throw std::system_error(EINVAL, std::generic_category(), relative + " is not a regular file");
  // A signal only causes another try. When another holder has the lock, returning closes this
  // descriptor and leaves theirs untouched.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), relative);
  }
  return ProjectLock(std::move(fd));
}

}  // namespace vilmep
