#include "vilmep/config/seed_file.hpp"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>

#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"

#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::config::internal {

void seed_file(std::string_view name, std::string_view content) {
  namespace fs = std::filesystem;
  const fs::path root = get_project_state().project_root;
  const fs::path path = root / name;
  if (fs::exists(fs::symlink_status(path))) return;
  try {
    // Made in the root's open folder and never over anything that appeared meanwhile (a link
    // planted since the look above is neither followed nor replaced).
    const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) throw std::system_error(errno, std::generic_category(), root.string());
    files::AtomicWriteOptions options;
    options.replace = false;
    files::write_atomic_at(root_fd.get(), std::string(name), content, options);
    cout("\nCreated " + path.string(), "green");
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::file_exists) return;
    logging::get_logger().warning("Failed to create {}: {}", path.string(), e.what());
  } catch (const std::exception& e) {
    logging::get_logger().warning("Failed to create {}: {}", path.string(), e.what());
  }
}

}  // namespace vilmep::config::internal
