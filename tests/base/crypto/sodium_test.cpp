// Sealed boxes and BLAKE2b on libsodium.
#include "base/crypto/sodium.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/error.hpp"

namespace {

TEST(SealedBox, OpensWithTheRecipientsKeyPairOnly) {
  crypto::BoxKeyPair keys = crypto::box_keypair();
  const std::string message = R"({"event":"vm_startup","n":1})";
  std::string box = crypto::sealed_box_seal(keys.public_key, message);
  // A sealed box adds 48 bytes to the message: the sender's 32-byte one-time public key and a
  // 16-byte authentication tag.
  EXPECT_EQ(box.size(), message.size() + 48);
  EXPECT_EQ(crypto::sealed_box_open(keys.public_key, keys.secret_key, box), message);

  crypto::BoxKeyPair other = crypto::box_keypair();
  // The box is intact here; it fails because it was sealed to a different public key.
  EXPECT_THROW(crypto::sealed_box_open(other.public_key, other.secret_key, box), crypto::Error);
}

TEST(SealedBox, EverySealIsFreshAndTamperingIsDetected) {
  crypto::BoxKeyPair keys = crypto::box_keypair();
  std::string a = crypto::sealed_box_seal(keys.public_key, "same");
  std::string b = crypto::sealed_box_seal(keys.public_key, "same");
  EXPECT_NE(a, b);  // a one-time sender key each time
  // One position for each part of the 52-byte box: byte 0 lies in the one-time public key, 40 in
  // the tag (bytes 32 to 47) and the last in the encrypted message. Flipping a single bit in one
  // of them must make opening fail.
  for (std::size_t i : {std::size_t{0}, std::size_t{40}, a.size() - 1}) {
    std::string bad = a;
    bad[i] = static_cast<char>(bad[i] ^ 1);
    EXPECT_THROW(crypto::sealed_box_open(keys.public_key, keys.secret_key, bad), crypto::Error)
        << "byte " << i;
  }
  // 47 bytes are one short of the fixed overhead, so there cannot even be an empty message inside.
  EXPECT_THROW(crypto::sealed_box_open(keys.public_key, keys.secret_key, a.substr(0, 47)),
               crypto::Error);
}

TEST(SealedBox, AnEmptyJsonObjectSealsTo68Base64Characters) {
  crypto::BoxKeyPair keys = crypto::box_keypair();
  std::string text = crypto::base64_encode(crypto::sealed_box_seal(keys.public_key, "{}"));
  // 2 + 48 = 50 bytes, which take 17 groups of three, the last one padded: 17 * 4 = 68.
  EXPECT_EQ(text.size(), 68u);
  EXPECT_EQ(crypto::sealed_box_open(keys.public_key, keys.secret_key, crypto::base64_decode(text)),
            "{}");
}

TEST(SealedBox, KeysOfTheWrongLengthAreRefused) {
  crypto::BoxKeyPair keys = crypto::box_keypair();
  // Keys are 32 bytes; one less, one more and none at all are refused, neither cut nor filled up.
  for (std::size_t n : {31u, 33u, 0u}) {
    EXPECT_THROW(crypto::sealed_box_seal(std::string(n, 'k'), "x"), crypto::Error) << n;
  }
  std::string box = crypto::sealed_box_seal(keys.public_key, "x");
  // Dropping the first byte leaves a secret key of 31 bytes; the public key and the box are good.
  EXPECT_THROW(crypto::sealed_box_open(keys.public_key, keys.secret_key.substr(1), box),
               crypto::Error);
}

TEST(Blake2b, MatchesPublishedDigests) {
  // RFC 7693, appendix A, and the empty message.
  EXPECT_EQ(crypto::hex_encode(crypto::blake2b("abc", 64)),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // The 32-byte digest is a function of its own, not the first half of the 64-byte one, because
  // the length is part of BLAKE2b's parameters.
  EXPECT_EQ(crypto::hex_encode(crypto::blake2b("", 32)),
            "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(crypto::blake2b("abc", 16).size(), 16u);
}

TEST(Blake2b, OutputLengthMustBe16To64) {
  // The nearest lengths outside the range on either side.
  EXPECT_THROW(crypto::blake2b("x", 15), crypto::Error);
  EXPECT_THROW(crypto::blake2b("x", 65), crypto::Error);
}

TEST(RandomBytes, GivesTheAskedLength) {
  EXPECT_EQ(crypto::random_bytes(24).size(), 24u);
  // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so this does not fail by
  // accident.
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));
}

}  // namespace
