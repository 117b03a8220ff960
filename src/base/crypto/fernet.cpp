#include "base/crypto/fernet.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/error.hpp"
#include "base/crypto/internal/bytes.hpp"
#include "base/crypto/sodium.hpp"

namespace crypto {
namespace {

using internal::bytes_of;

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kTimeSize = 8;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kHeaderSize = 1 + kTimeSize + kIvSize;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// AES-128-CBC with PKCS#7 padding. Returns nullopt when decryption finds bad padding.
std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                   std::string_view input) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(key), bytes_of(iv),
                                encrypt ? 1 : 0) != 1) {
    throw Error("AES-128-CBC set-up failed");
  }
  std::string out(input.size() + kBlock, '\0');
  int len = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &len, bytes_of(input), static_cast<int>(input.size())) !=
      1) {
    throw Error("AES-128-CBC failed");
  }
  if (EVP_CipherFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    if (encrypt) throw Error("AES-128-CBC failed");
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

std::int64_t read_time(std::string_view data) {
  std::uint64_t t = 0;
  for (std::size_t i = 1; i <= kTimeSize; ++i)
    t = (t << 8) | static_cast<unsigned char>(data[i]);
  return static_cast<std::int64_t>(t);
}

}  // namespace

Fernet::Fernet(std::string_view key) {
  std::string raw;
  try {
    raw = base64url_decode(key);
  } catch (const Error&) {
    throw Error("Fernet key must be 32 bytes in URL-safe base64");
  }
  if (raw.size() != 32) throw Error("Fernet key must be 32 bytes in URL-safe base64");
  signing_key_ = raw.substr(0, 16);
  encryption_key_ = raw.substr(16);
}

std::string Fernet::generate_key() {
  return base64url_encode(random_bytes(32));
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  return encrypt_at(plaintext, unix_now(), random_bytes(kIvSize));
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::int64_t unix_time,
                               std::string_view iv) const {
  if (iv.size() != kIvSize) throw Error("Fernet IV must be 16 bytes");
  std::string data;
  data.push_back(static_cast<char>(kVersion));
  auto t = static_cast<std::uint64_t>(unix_time);
  for (int shift = 56; shift >= 0; shift -= 8)
    data.push_back(static_cast<char>(t >> shift));
  data.append(iv);
  data.append(*aes_cbc(/*encrypt=*/true, encryption_key_, iv, plaintext));
  data.append(hmac_sha256(signing_key_, data));
  return base64url_encode(data);
}

std::string Fernet::decrypt(std::string_view token, std::optional<std::chrono::seconds> ttl) const {
  return decrypt_at(token, ttl, unix_now());
}

std::string Fernet::decrypt_at(std::string_view token, std::optional<std::chrono::seconds> ttl,
                               std::int64_t now) const {
  std::string data;
  try {
    data = base64url_decode(token);
  } catch (const Error&) {
    throw InvalidToken("Fernet token is not URL-safe base64");
  }
  if (data.size() < kHeaderSize + kBlock + kMacSize)
    throw InvalidToken("Fernet token is too short");
  if (static_cast<unsigned char>(data[0]) != kVersion) {
    throw InvalidToken("Fernet token has an unknown version");
  }
  std::int64_t stamped = read_time(data);
  if (ttl) {
    if (stamped + ttl->count() < now) throw InvalidToken("Fernet token has expired");
    if (now + kMaxClockSkewSeconds < stamped) {
      throw InvalidToken("Fernet token is stamped too far in the future");
    }
  }
  std::string_view signed_part(data.data(), data.size() - kMacSize);
  std::string mac = hmac_sha256(signing_key_, signed_part);
  if (CRYPTO_memcmp(mac.data(), data.data() + signed_part.size(), kMacSize) != 0) {
    throw InvalidToken("Fernet token signature does not match");
  }
  std::string_view ciphertext = signed_part.substr(kHeaderSize);
  if (ciphertext.size() % kBlock != 0) {
    throw InvalidToken("Fernet token payload is not a whole number of blocks");
  }
  std::optional<std::string> plain = aes_cbc(
      /*encrypt=*/false, encryption_key_, signed_part.substr(1 + kTimeSize, kIvSize), ciphertext);
  if (!plain) throw InvalidToken("Fernet token payload has bad padding");
  return std::move(*plain);
}

}  // namespace crypto
