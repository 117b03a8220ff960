// Incremental digests against the values of Python's hashlib for the same input.
#include "base/crypto/hasher.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/error.hpp"

namespace {

// Feeds the data in slices of the given size, which must be above zero or the loop would not
// advance. Empty data means no update at all before the digest is read.
std::string blake2b16(const std::string& data, std::size_t piece) {
  crypto::Hasher h = crypto::Hasher::blake2b(16);
  for (std::size_t at = 0; at < data.size(); at += piece)
    h.update(std::string_view(data).substr(at, piece));
  return h.hex_digest();
}

TEST(CryptoHasher, Blake2bWithItsOwnOutputLengthInAnyPieces) {
  // hashlib.blake2b(data, digest_size=16).hexdigest()
  EXPECT_EQ(blake2b16("", 1), "cae66941d9efbd404e4d88758ea67670");
  // BLAKE2b mixes the output length into its starting state, so a 16-byte digest is not the front
  // of a longer one.
  EXPECT_EQ(blake2b16("abc", 1), "cf4ab791c62b8d2b2109c90275287816");
  const std::string big = std::string(70000, 'a') + "\xff\xfe";
  // 70002 bytes split into 65536 and 4466, or below into 10000 pieces of 7 and a last one of 2.
  EXPECT_EQ(blake2b16(big, 65536), "adfdbf2115d22d3e8196bda3fd4b60bb");
  EXPECT_EQ(blake2b16(big, 7), "adfdbf2115d22d3e8196bda3fd4b60bb");
  EXPECT_THROW(crypto::Hasher::blake2b(8), crypto::Error);
}

TEST(CryptoHasher, OpenSslDigestsByName) {
  // The name's case does not matter; with no update, the digest is that of the empty input.
  for (const char* name : {"sha256", "SHA256"}) {
    std::optional<crypto::Hasher> h = crypto::Hasher::by_name(name);
    ASSERT_TRUE(h.has_value()) << name;
    EXPECT_EQ(h->hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
  // An unknown name is an empty result, not an exception.
  EXPECT_FALSE(crypto::Hasher::by_name("no-such-digest").has_value());
}

}  // namespace
