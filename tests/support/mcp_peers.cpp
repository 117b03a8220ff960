/*
 * Locates Node and the npm peers on this machine, so that tests can start them or skip when either
 * is absent.
 */
#include "tests/support/mcp_peers.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/build_paths.hpp"

namespace test_support {
namespace fs = std::filesystem;

std::string node_program() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  // The first match in PATH order wins. Empty entries are passed over, and the error_code turns a
  // folder that cannot be examined into a non-match instead of an exception.
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir) / "node";
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return {};
}

std::string peer_path(const std::string& relative) {
  return std::string(VILMEP_SOURCE_DIR) + "/tests/peers/" + relative;
}

// An empty relative path gives the peers folder itself, so node_modules below it is readable too.
json::Json peers_confinement() {
  return {{"read_folders", json::Json::array({peer_path("")})}};
}

std::string everything_server() {
  return peer_path("node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

bool have_mcp_peers() {
  std::error_code ec;
  return !node_program().empty() && fs::exists(everything_server(), ec) &&
         fs::exists(peer_path("node_modules/@modelcontextprotocol/sdk/package.json"), ec);
}

}  // namespace test_support
