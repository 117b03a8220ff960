// Incremental message digests: feed the input in pieces, then take the digest once.
//
//   crypto::Hasher h = crypto::Hasher::blake2b(16);         // BLAKE2b with a 16-byte output
//   h.update(block1); h.update(block2);
//   std::string hex = h.hex_digest();                        // 32 lower-case hex digits
//   std::optional<crypto::Hasher> s = crypto::Hasher::by_name("sha256");   // OpenSSL's names
//
// BLAKE2b comes from libsodium (its output length is the hash's own parameter, not a cut of a
// longer digest); every other digest is OpenSSL's, found by name ("sha256", "SHA256", "md5",
// "sha3-256", ...). A Hasher is move-only and used by one thread at a time; after hex_digest()
// it must not be fed again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

class Hasher {
 public:
  // BLAKE2b without key, salt or personalisation, with an output of `out_len` bytes (16 to 64).
  // Throws crypto::Error outside that range.
  static Hasher blake2b(std::size_t out_len);
  // The OpenSSL digest called `name`; none when OpenSSL knows no digest by that name.
  static std::optional<Hasher> by_name(std::string_view name);

  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void update(std::string_view data);
  // The digest as lower-case hexadecimal text. Throws crypto::Error when the library fails.
  std::string hex_digest();

 private:
  struct Impl;
  explicit Hasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace crypto
