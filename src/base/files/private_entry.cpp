#include "base/files/private_entry.hpp"

#include <fmt/format.h>
#include <unistd.h>

namespace files {

std::optional<std::string> shared_write(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return fmt::format("belongs to another user (uid {})", st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0)
    return fmt::format("can be written by every user (mode {:04o})", st.st_mode & 07777);
  if ((st.st_mode & S_IWGRP) != 0)
    return fmt::format("can be written by its group (mode {:04o})", st.st_mode & 07777);
  return std::nullopt;
}

}  // namespace files
