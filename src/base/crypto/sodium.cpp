#include "base/crypto/sodium.hpp"

#include <mutex>

#include <sodium.h>

#include "base/crypto/error.hpp"
#include "base/crypto/internal/bytes.hpp"

namespace crypto {
namespace {

using internal::bytes_of;

void check_key(std::string_view key, std::size_t size, const char* what) {
  if (key.size() != size) {
    throw Error(std::string(what) + " must be " + std::to_string(size) + " bytes, not " +
                std::to_string(key.size()));
  }
}

}  // namespace

void ensure_sodium() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = sodium_init() >= 0; });
  if (!ok) throw Error("libsodium could not be initialised");
}

BoxKeyPair box_keypair() {
  ensure_sodium();
  BoxKeyPair keys{std::string(crypto_box_PUBLICKEYBYTES, '\0'),
                  std::string(crypto_box_SECRETKEYBYTES, '\0')};
  crypto_box_keypair(bytes_of(keys.public_key), bytes_of(keys.secret_key));
  return keys;
}

std::string sealed_box_seal(std::string_view public_key, std::string_view message) {
  ensure_sodium();
  check_key(public_key, crypto_box_PUBLICKEYBYTES, "sealed-box public key");
  std::string box(message.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(bytes_of(box), bytes_of(message), message.size(), bytes_of(public_key)) !=
      0) {
    throw Error("sealing failed");
  }
  return box;
}

std::string sealed_box_open(std::string_view public_key, std::string_view secret_key,
                            std::string_view box) {
  ensure_sodium();
  check_key(public_key, crypto_box_PUBLICKEYBYTES, "sealed-box public key");
  check_key(secret_key, crypto_box_SECRETKEYBYTES, "sealed-box secret key");
  if (box.size() < crypto_box_SEALBYTES) throw Error("sealed box is too short");
  std::string message(box.size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(bytes_of(message), bytes_of(box), box.size(), bytes_of(public_key),
                           bytes_of(secret_key)) != 0) {
    throw Error("sealed box does not open with this key pair");
  }
  return message;
}

std::string blake2b(std::string_view data, std::size_t out_len) {
  ensure_sodium();
  if (out_len < crypto_generichash_BYTES_MIN || out_len > crypto_generichash_BYTES_MAX) {
    throw Error("BLAKE2b output length must be 16 to 64 bytes, not " + std::to_string(out_len));
  }
  std::string out(out_len, '\0');
  crypto_generichash(bytes_of(out), out_len, bytes_of(data), data.size(), nullptr, 0);
  return out;
}

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

}  // namespace crypto
