// Fernet tokens: authenticated symmetric encryption of short texts (used for secrets kept in
// settings files).
//
//   crypto::Fernet f(crypto::Fernet::generate_key());
//   std::string token = f.encrypt("refresh-token");
//   std::string back = f.decrypt(token);                       // throws crypto::InvalidToken
//
// Token layout (then URL-safe base64 with padding): version byte 0x80, 64-bit big-endian Unix
// time, 16-byte IV, AES-128-CBC ciphertext with PKCS#7 padding, HMAC-SHA-256 of everything before
// it. The key is 32 bytes in URL-safe base64: the signing key first, the encryption key last.
// Thread-safe: a Fernet object is immutable after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

class Fernet {
 public:
  // How far a token's time may lie in the future when a time-to-live is checked.
  static constexpr std::int64_t kMaxClockSkewSeconds = 60;

  // `key`: 32 bytes in URL-safe base64 with padding (44 characters). Throws crypto::Error for
  // anything else.
  explicit Fernet(std::string_view key);

  // A new random key in the form the constructor takes.
  static std::string generate_key();

  // Encrypts with the current time and a random IV.
  std::string encrypt(std::string_view plaintext) const;
  // Encrypts with a given Unix time and 16-byte IV (deterministic; for tests and test vectors).
  std::string encrypt_at(std::string_view plaintext, std::int64_t unix_time,
                         std::string_view iv) const;

  // Verifies and decrypts `token` against the current time. With `ttl`, a token older than
  // `ttl` or stamped more than kMaxClockSkewSeconds in the future is refused. Throws
  // crypto::InvalidToken for any token that does not verify.
  std::string decrypt(std::string_view token,
                      std::optional<std::chrono::seconds> ttl = std::nullopt) const;
  // The same against a given Unix time.
  std::string decrypt_at(std::string_view token, std::optional<std::chrono::seconds> ttl,
                         std::int64_t now) const;

 private:
  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace crypto
