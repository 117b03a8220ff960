// Strict decoding from named character sets.
#include "base/text/charset.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CharsetTest, DecodesStrictlyOrNotAtAll) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"UTF8", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},  // the byte-order mark stays
      {"utf-8", "caf\xe9", std::nullopt},
      {"utf-8", "\xed\xa0\x80", std::nullopt},  // an encoded surrogate
      {"utf-8", "\xc0\xaf", std::nullopt},      // an overlong form
      {"utf-8", "ab\xe2\x82", std::nullopt},    // cut short at the end
      {"latin-1", "caf\xe9\xff", "caf\xc3\xa9\xc3\xbf"},
      {"ISO_8859-1", "\xe9", "\xc3\xa9"},
      {"l1", "\xe9", "\xc3\xa9"},
      {"us-ascii", "abc", "abc"},
      {"ascii", "ab\xe9", std::nullopt},
      {"windows-1252", "\x80", "\xe2\x82\xac"},
      {"cp1252", "\x81", std::nullopt},  // undefined in that code page
      {"shift_jis", "\x82\xa0", "\xe3\x81\x82"},
      {"utf-16-le", std::string("h\0i\0", 4), "hi"},
      {"iso-8859-15", "\xa4", "\xe2\x82\xac"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::decode_strict(c.bytes, c.charset), c.text) << c.charset;
  }
}

TEST(CharsetTest, DecodesReplacingWhatIsInvalid) {
  const struct {
    const char* charset;
    std::string bytes;
    bool cut;
    std::string text;
  } cases[] = {
      {"SHIFT_JIS", "\x82\xa0\xff\x82\xa0", false, "\xe3\x81\x82\xef\xbf\xbd\xe3\x81\x82"},
      {"SHIFT_JIS", "\x82\xa0\x82", false, "\xe3\x81\x82\xef\xbf\xbd"},
      {"SHIFT_JIS", "\x82\xa0\x82", true, "\xe3\x81\x82"},
      {"ISO-8859-2", "\xb1", false, "\xc4\x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_replacing(c.bytes, c.charset, c.cut), c.text) << c.bytes;
  }
  EXPECT_THROW(text::decode_replacing("x", "no-such-set", false), text::UnknownCharsetError);
  EXPECT_THROW(text::decode_replacing("x", "UTF-8//IGNORE", false), text::UnknownCharsetError);
}

TEST(CharsetTest, UnknownAndLenientNamesAreUnknown) {
  for (const char* name : {"no-such-charset", "", "utf-8//IGNORE", "latin1//TRANSLIT", "x,y"}) {
    EXPECT_THROW(text::decode_strict("abc", name), text::UnknownCharsetError) << name;
  }
}

}  // namespace
