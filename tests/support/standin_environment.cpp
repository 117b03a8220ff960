#include "tests/support/standin_environment.hpp"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crypto/encoding.hpp"

namespace vilmep::testing {

StandinEnvironment::StandinEnvironment()
    : keys_(crypto::box_keypair()),
      standin_({.auth_key = kAuthKey,
                .api_key = kApiKey,
                .project_id = kProjectId,
                .sealed_box_keys = keys_}) {
  const std::string base = standin_.base_url();
  for (const char* name : {"VILMEP_FUNCTIONS_BASE_URL", "VILMEP_SECURE_TOKEN_URL",
                           "VILMEP_IDENTITY_TOOLKIT_URL", "VILMEP_FIRESTORE_URL"}) {
    env_.set(name, base);
  }
  env_.set("VILMEP_PACKAGE_INDEX_URL", standin_.package_index_url());
  env_.set("VILMEP_VERSION_LIFECYCLE_URL", standin_.version_lifecycle_url());
  env_.set("VILMEP_README_URL", standin_.readme_url());
  env_.set("VILMEP_FIREBASE_API_KEY", kApiKey);
  env_.set("VILMEP_FIREBASE_PROJECT_ID", kProjectId);
  env_.set("VILMEP_ENCRYPTED_AUTH_KEY", kAuthKey);
  env_.set("VILMEP_SEALED_BOX_SERVER_PUBLIC_KEY_B64", crypto::base64_encode(keys_.public_key));
  // Clears a value inherited from the calling shell, which env_ puts back at the end.
  env_.unset("VILMEP_INSTALLER");
}

std::string refused_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free one; getsockname then writes
  // that port into addr, in network byte order.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);  // bound but never listening: connections to the port are refused
  if (!ok) throw std::runtime_error("could not reserve a port");
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace vilmep::testing
