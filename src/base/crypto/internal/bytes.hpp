// Strings seen as the unsigned bytes that the C interfaces of libsodium and OpenSSL take. Do not
// include from outside src/base/crypto.
#pragma once

#include <string>
#include <string_view>

namespace crypto::internal {

inline const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline unsigned char* bytes_of(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace crypto::internal
