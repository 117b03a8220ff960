// SHA-256 and HMAC-SHA-256 against published vectors (FIPS 180-2, RFC 4231).
#include "base/crypto/digest.hpp"

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"

namespace {

TEST(Sha256, MatchesPublishedDigests) {
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // sha256 gives the 32 raw bytes, and sha256_hex the same digest as 64 hex digits.
  EXPECT_EQ(crypto::hex_encode(crypto::sha256("abc")), crypto::sha256_hex("abc"));
  EXPECT_EQ(crypto::sha256(std::string(1000, 'a')).size(), 32u);
}

TEST(Sha256, InPiecesMatchesTheWholeDigest) {
  const std::string text(100000, 'q');
  crypto::Sha256 pieces;
  // 100000 bytes make 24 pieces of 4096 and a last one of 1696, because substr cuts the final
  // piece at the end of the text. The digest must not depend on where the pieces are split.
  for (std::size_t at = 0; at < text.size(); at += 4096)
    pieces.update(std::string_view(text).substr(at, 4096));
  EXPECT_EQ(pieces.finish(), crypto::sha256(text));
}

TEST(HmacSha256, MatchesRfc4231TestCase2) {
  // The MAC comes back as raw bytes, so it is hex encoded for the comparison.
  EXPECT_EQ(crypto::hex_encode(crypto::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
