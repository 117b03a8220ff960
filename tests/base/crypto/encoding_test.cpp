// Base64 in both alphabets, with and without padding, and hex: known vectors and strict decoding.
#include "base/crypto/encoding.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/error.hpp"

namespace {

// Raw bytes and their padded Base64 form; the unpadded form is derived from it in the test.
struct Vector {
  std::string bytes;
  std::string base64;
};

// RFC 4648, section 10.
const std::vector<Vector> kRfcVectors = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, MatchesTheRfcVectorsBothWays) {
  for (const Vector& v : kRfcVectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(crypto::base64_encode(v.bytes), v.base64);
    EXPECT_EQ(crypto::base64_decode(v.base64), v.bytes);
    EXPECT_EQ(crypto::base64url_encode(v.bytes), v.base64);  // no "+" or "/" in these
    // Cuts at the first "=": "Zg==" becomes "Zg". Without padding, find returns npos and substr
    // keeps the whole text, so "Zm9v" stays as it is.
    std::string unpadded = v.base64.substr(0, v.base64.find('='));
    EXPECT_EQ(crypto::base64url_encode_unpadded(v.bytes), unpadded);
    EXPECT_EQ(crypto::base64url_decode_unpadded(unpadded), v.bytes);
  }
}

TEST(Base64, TheAlphabetsDifferOnlyInTwoCharacters) {
  // The bits 11111011 11111111 10111111 regroup into the six-bit values 62, 63, 62, 63, the two
  // places where the alphabets differ. Each decoder must refuse the other's characters.
  const std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(crypto::base64_encode(bytes), "+/+/");
  EXPECT_EQ(crypto::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(crypto::base64url_decode("-_-_"), bytes);
  EXPECT_THROW(crypto::base64_decode("-_-_"), crypto::Error);
  EXPECT_THROW(crypto::base64url_decode("+/+/"), crypto::Error);
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* why;
    std::string text;
  };
  // "Zg==" is the letter f: two of g's six bits are used and four are zero. "Zh==" sets the lowest
  // of those four, so accepting it would give one byte two spellings.
  const std::vector<Case> padded_cases = {
      {"missing padding", "Zg"},        {"short padding", "Zg="},  {"extra padding", "Zm8=="},
      {"non-zero unused bits", "Zh=="}, {"white space", "Zm9v\n"}, {"inner space", "Zm 9v"},
      {"foreign character", "Zm9v!"},   {"lone character", "Z"},
  };
  for (const Case& c : padded_cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW(crypto::base64_decode(c.text), crypto::Error);
    EXPECT_THROW(crypto::base64url_decode(c.text), crypto::Error);
  }
  // The unpadded decoder takes no padding at all, and it checks the unused bits too.
  EXPECT_THROW(crypto::base64url_decode_unpadded("Zg=="), crypto::Error);
  EXPECT_THROW(crypto::base64url_decode_unpadded("Zh"), crypto::Error);
}

TEST(Base64, ErrorMessagesDoNotQuoteTheInput) {
  try {
    // The "-" is outside the standard alphabet, so decoding fails; the message may say why but not
    // repeat the text.
    crypto::base64_decode("secret-value!");
    FAIL() << "no error";
  } catch (const crypto::Error& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

TEST(Hex, EncodesEveryByteAsTwoLowerCaseDigits) {
  EXPECT_EQ(crypto::hex_encode(""), "");
  // The explicit length is needed because the first byte is NUL, where a plain C string would end.
  EXPECT_EQ(crypto::hex_encode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
