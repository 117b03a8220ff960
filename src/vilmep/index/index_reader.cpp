#include "vilmep/index/index_reader.hpp"

#include <string>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>

#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

// Size and modification time (ns) of the write-ahead log `name` of `folder`; zeros when it is
// absent or empty (an empty log holds nothing, whenever SQLite last reset it).
std::pair<std::int64_t, std::int64_t> wal_size_and_time(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0)
    return {0, 0};
  return {static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::optional<IndexFileStamp> index_file_stamp(const sqlite::FolderFile& db) {
  const int folder = db.folder->get();
  struct stat st {};
  if (::fstatat(folder, db.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  IndexFileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::int64_t>(st.st_size);
  stamp.mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::tie(stamp.wal_size, stamp.wal_mtime_ns) = wal_size_and_time(folder, db.name + "-wal");
  return stamp;
}

bool is_index_file_sound(const IndexFileStamp& stamp) {
  return get_project_state().sound_index_files.contains(stamp);
}

void note_index_file_sound(const IndexFileStamp& stamp) {
  get_project_state().sound_index_files.insert(stamp);
}

}  // namespace vilmep
