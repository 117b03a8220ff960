// libsodium's primitives: sealed boxes (anonymous public-key encryption, crypto_box_seal),
// BLAKE2b (crypto_generichash) and random bytes.
//
//   crypto::BoxKeyPair keys = crypto::box_keypair();
//   std::string box = crypto::sealed_box_seal(keys.public_key, "hello");   // 48 bytes longer
//   std::string text = crypto::sealed_box_open(keys.public_key, keys.secret_key, box);
//
// Keys are raw bytes (32 each). libsodium is initialised once, on first use, from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crypto {

// Initialises libsodium once; thread-safe. Every function here calls it; call it yourself only
// before using libsodium directly. Throws crypto::Error when the library cannot start.
void ensure_sodium();

struct BoxKeyPair {
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 32 bytes
};

// A fresh Curve25519 key pair.
BoxKeyPair box_keypair();

// Seals `message` for `public_key`: the one-time sender key, the tag, then the ciphertext.
// Throws crypto::Error when the key is not 32 bytes.
std::string sealed_box_seal(std::string_view public_key, std::string_view message);

// Opens a sealed box. Throws crypto::Error for a key of the wrong length or a box that does not
// open (too short, tampered with, sealed for another key).
std::string sealed_box_open(std::string_view public_key, std::string_view secret_key,
                            std::string_view box);

// BLAKE2b of `data` with an output of `out_len` bytes (16 to 64). Throws crypto::Error outside
// that range.
std::string blake2b(std::string_view data, std::size_t out_len);

// `n` bytes from the system's secure random source.
std::string random_bytes(std::size_t n);

}  // namespace crypto
