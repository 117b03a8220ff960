// Cryptographic building blocks: encodings (base64, base64url, hex), libsodium's sealed boxes
// and BLAKE2b, OpenSSL's SHA-256, incremental digests, and Fernet tokens.
//
//   std::string box = crypto::sealed_box_seal(public_key, R"({"a":1})");
//   std::string text = crypto::base64_encode(box);
//   crypto::Fernet f(key_b64url);  std::string token = f.encrypt("secret");
//
// Bytes travel in std::string. Every function is safe from any thread. Failures throw
// crypto::Error (crypto::InvalidToken for a Fernet token that does not verify); messages never
// quote keys, plaintexts or tokens.
#pragma once

#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/error.hpp"
#include "base/crypto/fernet.hpp"
#include "base/crypto/hasher.hpp"
#include "base/crypto/sodium.hpp"
