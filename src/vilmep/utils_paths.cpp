// resolve_abs_path: the one resolver of the agent's file tools.
#include <fmt/format.h>

#include "base/files/files.hpp"

#include "vilmep/state.hpp"
#include "vilmep/utils.hpp"

namespace vilmep {

namespace fs = std::filesystem;

OutsideProjectRootError::OutsideProjectRootError(std::string path)
    : std::runtime_error(fmt::format("{} is outside the project root", path)),
      path_(std::move(path)) {}

fs::path resolve_abs_path(std::string_view path, const fs::path& root) {
  const fs::path real_root = files::real_path(fs::absolute(root));
  fs::path given(path);
  const fs::path joined = given.is_absolute() ? given : real_root / given;
  const fs::path resolved = files::real_path(joined);
  if (!files::is_within(resolved, real_root)) throw OutsideProjectRootError(std::string(path));
  return resolved;
}

fs::path resolve_abs_path(std::string_view path) {
  return resolve_abs_path(path, get_project_state().project_root);
}

}  // namespace vilmep
