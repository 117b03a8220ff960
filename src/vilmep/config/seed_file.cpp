#include "vilmep/config/seed_file.hpp"

#include <filesystem>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"

#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::config::internal {

void seed_file(std::string_view name, std::string_view content) {
  namespace fs = std::filesystem;
  const fs::path path = get_project_state().project_root / name;
  if (fs::exists(fs::symlink_status(path))) return;
  try {
    files::write_atomic(path, content);
    cout("\nCreated " + path.string(), "green");
  } catch (const std::exception& e) {
    logging::get_logger().warning("Failed to create {}: {}", path.string(), e.what());
  }
}

}  // namespace vilmep::config::internal
