// Message digests on OpenSSL: SHA-256 and HMAC-SHA-256.
//
//   crypto::hex_encode(crypto::sha256("abc")) == "ba7816bf..."
//   crypto::sha256_hex("abc")                  // the same, in one call
#pragma once

#include <string>
#include <string_view>

namespace crypto {

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace crypto
