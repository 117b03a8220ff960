// Message digests on OpenSSL: SHA-256 and HMAC-SHA-256.
//
//   crypto::hex_encode(crypto::sha256("abc")) == "ba7816bf..."
//   crypto::sha256_hex("abc")                  // the same, in one call
//   crypto::Sha256 h; h.update("a"); h.update("bc"); h.finish() == crypto::sha256("abc")
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace crypto {

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The 32-byte digest of everything given so far; the object is then spent.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The 32-byte HMAC-SHA-256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

}  // namespace crypto
