#include "vilmep/index/index_reader.hpp"

#include <sys/stat.h>

#include "vilmep/session/state.hpp"

namespace vilmep {

std::optional<IndexFileId> index_file_id(const std::filesystem::path& db_path) {
  struct stat st {};
  if (::lstat(db_path.c_str(), &st) != 0) return std::nullopt;
  return IndexFileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_index_file_sound(const IndexFileId& id) {
  return get_project_state().sound_index_files.contains(id);
}

void note_index_file_sound(const IndexFileId& id) {
  get_project_state().sound_index_files.insert(id);
}

}  // namespace vilmep
