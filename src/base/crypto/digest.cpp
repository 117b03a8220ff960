/*
 * Computes SHA-256 and HMAC-SHA-256 through OpenSSL, in one call or incrementally, and returns the
 * raw 32 bytes except in the hex variant. An OpenSSL failure or an unexpected output length
 * becomes an Error.
 */
#include "base/crypto/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/error.hpp"

namespace crypto {

std::string sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    throw Error("SHA-256 failed");
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  // Two digits per byte, so 32 bytes give 64 characters.
  return hex_encode(sha256(data));
}

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // When this throws, context_ is already built, so its destructor still frees the OpenSSL
  // context.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 failed");
}

// Defaulted here, where Context is a complete type that unique_ptr can delete.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) throw Error("SHA-256 failed");
}

std::string Sha256::finish() {
  std::string out(32, '\0');
  unsigned int len = 0;
  // Finalises the context without starting it again, so finish() ends the use of this object: no
  // update() may follow.
  if (EVP_DigestFinal_ex(context_->ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != out.size()) {
    throw Error("SHA-256 failed");
  }
  return out;
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // HMAC returns a pointer, hence the null test instead of the comparison with 1 used for the EVP
  // calls.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != out.size()) {
    throw Error("HMAC-SHA-256 failed");
  }
  return out;
}

}  // namespace crypto
