// Fernet tokens against the format's published test vectors (generate, verify, invalid), plus
// round trips and key handling.
#include "base/crypto/fernet.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/error.hpp"

namespace {

using std::chrono::seconds;

// 44 characters of URL-safe Base64 with padding, the form in which the constructor takes its 32
// key bytes.
const std::string kSecret = "cw_1w061TsT-eiPC2bQ8o_wHnMSafEefCuKzHvmH0y1=";
const std::string kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4"
    "IwqDA==";
constexpr std::int64_t k1985 = 499162800;  // 1985-10-26T01:20:00-07:00

// The bytes 0x00 to 0x0f, 16 in all, which is the AES block size and so the length of the IV.
std::string iv_0_to_15() {
  std::string iv;
  for (char i = 0; i < 16; ++i)
    iv.push_back(i);
  return iv;
}

TEST(Fernet, GenerateVector) {
  crypto::Fernet f(kSecret);
  // Time and IV come from the caller here, which makes the token reproducible and lets it be
  // compared character by character.
  EXPECT_EQ(f.encrypt_at("hello", k1985, iv_0_to_15()), kToken);
}

TEST(Fernet, VerifyVector) {
  crypto::Fernet f(kSecret);
  EXPECT_EQ(f.decrypt_at(kToken, seconds(60), k1985 + 1), "hello");
}

TEST(Fernet, InvalidVectorsAreRefused) {
  // Every case has its own clock, since one token is refused for its age: that case is read 91
  // seconds after k1985 with a time to live of 60, the others one second after.
  struct Case {
    std::string desc;
    std::string token;
    std::int64_t now;
  };
  const std::int64_t now = k1985 + 1;
  const std::vector<Case> cases = {
      {"incorrect mac",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykQUFBQUF"
       "BQUFBQQ==",
       now},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", now},
      {"invalid base64",
       "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p"
       "1YsUD2Q==",
       now},
      {"payload size not multiple of block size",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPOm73QeoCk9uGib28Xe5vz6oxq5nmxbx_"
       "v7mrfyu"
       "dzUm",
       now},
      {"payload padding error",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0ODz4LEpdELGQAad7aNEHbf-JkLPIpuiYRLQ3RtXatOYREu2FWke6CnJNYIbk"
       "uKNqOhw==",
       now},
      {"far-future TS (unacceptable clock skew)",
       "gAAAAAAdwStRAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAnja1xKYyhd-Y6mSkTOyTGJmw2Xc2a6kBd-iX9"
       "b_qXQcw==",
       now},
      {"expired TTL",
       "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAl1-szkFVzXTuGb4hR8AKtwcaX1YdykRtfsH-p"
       "1YsUD2Q==",
       k1985 + 91},
      {"incorrect IV (causes padding error)",
       "gAAAAAAdwJ6xBQECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPAkLhFLHpGtDBRLRTZeUfWgHSv49TF2AUEZ1TIv"
       "cZjK1zQ==",
       now},
  };
  crypto::Fernet f(kSecret);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    // Bad encoding, a wrong MAC, bad padding and bad times all surface as the same exception type.
    EXPECT_THROW(f.decrypt_at(c.token, seconds(60), c.now), crypto::InvalidToken);
  }
}

TEST(Fernet, TimeIsCheckedOnlyWithATimeToLive) {
  crypto::Fernet f(kSecret);
  EXPECT_EQ(f.decrypt_at(kToken, std::nullopt, k1985 + 1'000'000), "hello");  // old
  EXPECT_EQ(f.decrypt_at(kToken, std::nullopt, k1985 - 1'000'000), "hello");  // future
  // Both limits are inclusive. With a time to live of 60, a token 60 seconds old passes and one of
  // 61 does not; a token stamped 60 seconds ahead of the clock passes and one of 61 does not.
  EXPECT_EQ(f.decrypt_at(kToken, seconds(60), k1985 + 60), "hello");
  EXPECT_THROW(f.decrypt_at(kToken, seconds(60), k1985 + 61), crypto::InvalidToken);
  EXPECT_EQ(f.decrypt_at(kToken, seconds(60), k1985 - 60), "hello");
  EXPECT_THROW(f.decrypt_at(kToken, seconds(60), k1985 - 61), crypto::InvalidToken);
}

TEST(Fernet, RoundTripsWithAFreshKeyAndRefusesAnotherKey) {
  crypto::Fernet f(crypto::Fernet::generate_key());
  // The 16-byte text fills one AES block exactly, so its padding takes a whole further block; the
  // empty text is nothing but padding.
  for (std::string text : {std::string(), std::string("x"), std::string(16, 'b'),
                           std::string("refresh token \xe2\x9c\x93 with bytes \x00\xff", 29)}) {
    std::string token = f.encrypt(text);
    EXPECT_EQ(f.decrypt(token, seconds(60)), text);
  }
  // Every token gets a fresh IV, so equal texts give different tokens even within the same second.
  EXPECT_NE(f.encrypt("same"), f.encrypt("same"));
  crypto::Fernet other(crypto::Fernet::generate_key());
  EXPECT_THROW(other.decrypt(f.encrypt("x")), crypto::InvalidToken);
}

TEST(Fernet, KeysMustBe32BytesOfUrlSafeBase64) {
  // In turn: text that is no Base64, a key without its padding, the same key in the standard
  // alphabet, and valid Base64 that holds just 3 bytes.
  EXPECT_THROW(crypto::Fernet("not a key"), crypto::Error);
  EXPECT_THROW(crypto::Fernet("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4"), crypto::Error);
  EXPECT_THROW(crypto::Fernet("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="), crypto::Error);
  EXPECT_THROW(crypto::Fernet("AAAA"), crypto::Error);
  // 32 bytes need eleven groups of four characters, the last one padded.
  EXPECT_EQ(crypto::Fernet::generate_key().size(), 44u);
}

TEST(Fernet, AVersionOtherThan0x80IsRefused) {
  crypto::Fernet f(kSecret);
  std::string token = f.encrypt_at("hello", k1985, iv_0_to_15());
  // The first byte takes six bits from "g" (100000) and the top two from the second character. "A"
  // gives 00, hence 0x80; "Q" is 010000 and gives 01, hence 0x81.
  token[1] = 'Q';  // the first byte becomes 0x81
  EXPECT_THROW(f.decrypt_at(token, std::nullopt, k1985), crypto::InvalidToken);
}

}  // namespace
