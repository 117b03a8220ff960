#include "base/crypto/hasher.hpp"

#include <string>
#include <variant>

#include <openssl/evp.h>
#include <sodium.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/error.hpp"
#include "base/crypto/internal/bytes.hpp"
#include "base/crypto/sodium.hpp"

namespace crypto {
namespace {

using internal::bytes_of;

struct Blake2b {
  crypto_generichash_state state;
  std::size_t out_len;
};

struct EvpDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using EvpContext = std::unique_ptr<EVP_MD_CTX, EvpDeleter>;

}  // namespace

struct Hasher::Impl {
  std::variant<Blake2b, EvpContext> state;
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

Hasher Hasher::blake2b(std::size_t out_len) {
  ensure_sodium();
  if (out_len < crypto_generichash_BYTES_MIN || out_len > crypto_generichash_BYTES_MAX) {
    throw Error("BLAKE2b output length must be 16 to 64 bytes, not " + std::to_string(out_len));
  }
  auto impl = std::make_unique<Impl>();
  Blake2b& b = impl->state.emplace<Blake2b>();
  b.out_len = out_len;
  crypto_generichash_init(&b.state, nullptr, 0, out_len);
  return Hasher(std::move(impl));
}

std::optional<Hasher> Hasher::by_name(std::string_view name) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(name).c_str());
  if (md == nullptr) return std::nullopt;
  EvpContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    throw Error("digest initialisation failed");
  }
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(ctx);
  return Hasher(std::move(impl));
}

void Hasher::update(std::string_view data) {
  if (auto* b = std::get_if<Blake2b>(&impl_->state)) {
    crypto_generichash_update(&b->state, bytes_of(data), data.size());
    return;
  }
  if (EVP_DigestUpdate(std::get<EvpContext>(impl_->state).get(), data.data(), data.size()) != 1) {
    throw Error("digest update failed");
  }
}

std::string Hasher::hex_digest() {
  if (auto* b = std::get_if<Blake2b>(&impl_->state)) {
    std::string out(b->out_len, '\0');
    crypto_generichash_final(&b->state, reinterpret_cast<unsigned char*>(out.data()), b->out_len);
    return hex_encode(out);
  }
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(std::get<EvpContext>(impl_->state).get(),
                         reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    throw Error("digest finalisation failed");
  }
  out.resize(len);
  return hex_encode(out);
}

}  // namespace crypto
