// Web pages decoded as a browser decodes them: the byte-order mark, the header's charset, a
// <meta> declaration, then UTF-8 with replacement characters.
#include "base/html/page_encoding.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// Each row gives the page's bytes, the header's label and whether the page is HTML, then the text
// and encoding name expected back. The rows set the sources against each other: a byte-order mark
// beats "latin1" in the header, and "iso-8859-1" in the header beats a meta naming sjis.
TEST(PageEncodingTest, ChoosesTheEncodingAsTheStandardOrdersThem) {
  struct Case {
    const char* what;
    // Rows with zero bytes need the s suffix. Built from a plain literal, the string would end at
    // the first \0 and a UTF-16 page would lose most of its bytes.
    std::string bytes;
    std::string header;
    bool html;
    std::string text;
    // The canonical name, not the label that was found: "latin-1" and "US-ASCII" both come back as
    // windows-1252.
    std::string encoding;
  };
  // In the big-endian row D8 3D DE 00 is a surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 =
  // U+1F600, which is F0 9F 98 80 in UTF-8. The count of replacement characters matters too: 82 A0
  // read as UTF-8 gives two, while the unfinished E2 82 gives one.
  const Case cases[] = {
      {"no declaration: UTF-8", "caf\xc3\xa9", "", true, "caf\xc3\xa9", "utf-8"},
      {"the byte-order mark is dropped", "\xef\xbb\xbf<p>x", "", true, "<p>x", "utf-8"},
      {"the mark wins over the header", "\xef\xbb\xbf\xc3\xa9", "latin1", false, "\xc3\xa9",
       "utf-8"},
      {"UTF-16 by its mark", "\xff\xfe<\0p\0>\0\xe9\0"s, "", true, "<p>\xc3\xa9", "utf-16le"},
      {"UTF-16 big-endian by its mark", "\xfe\xff\0h\xd8\x3d\xde\x00"s, "utf-8", true,
       "h\xf0\x9f\x98\x80", "utf-16be"},
      {"latin-1 labels read as windows-1252", "\x93q\x94 caf\xe9", "latin-1", false,
       "\xe2\x80\x9cq\xe2\x80\x9d caf\xc3\xa9", "windows-1252"},
      {"and so does us-ascii", "\x80", "US-ASCII", false, "\xe2\x82\xac", "windows-1252"},
      {"the header wins over a meta", "<meta charset=sjis>\xe9", "iso-8859-1", true,
       "<meta charset=sjis>\xc3\xa9", "windows-1252"},
      {"an unknown header label is passed over", "<meta charset=shift_jis>\x82\xa0", "x-no-such",
       true, "<meta charset=shift_jis>\xe3\x81\x82", "shift_jis"},
      {"meta charset", "<html><head><meta charset=\"Shift_JIS\">\x82\xa0", "", true,
       "<html><head><meta charset=\"Shift_JIS\">\xe3\x81\x82", "shift_jis"},
      {"meta only in HTML", "<meta charset=shift_jis>\x82\xa0", "", false,
       "<meta charset=shift_jis>\xef\xbf\xbd\xef\xbf\xbd", "utf-8"},
      {"a meta declaring UTF-16 means UTF-8", "<meta charset=utf-16>\xc3\xa9", "", true,
       "<meta charset=utf-16>\xc3\xa9", "utf-8"},
      {"the Content-Type pragma",
       "<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>\xc1", "", true,
       "<meta http-equiv=Content-Type content='text/html; charset=koi8-r'>\xd0\xb0", "koi8-r"},
      {"content without the pragma declares nothing", "<meta content='charset=koi8-r'>\xc1", "",
       true, "<meta content='charset=koi8-r'>\xef\xbf\xbd", "utf-8"},
      {"invalid bytes are replaced one by one, the rest kept", "a\xffz \xc3\xa9", "", false,
       "a\xef\xbf\xbdz \xc3\xa9", "utf-8"},
      {"invalid in the declared encoding", "\x82\xa0\x85", "shift_jis", false,
       "\xe3\x81\x82\xef\xbf\xbd", "shift_jis"},
      {"an incomplete character at the end", "ab\xe2\x82", "", false, "ab\xef\xbf\xbd", "utf-8"},
  };
  for (const Case& c : cases) {
    // The cut flag is left out here, so an unfinished last character is expected as U+FFFD; with
    // the flag set, the tests below expect it dropped.
    const html::DecodedPage page = html::decode_page(c.bytes, c.header, c.html);
    EXPECT_EQ(page.text, c.text) << c.what;
    EXPECT_EQ(page.encoding, c.encoding) << c.what;
  }
}

TEST(PageEncodingTest, AValidUtf8PageBecomesItsTextWithoutACopy) {
  // Long enough that the string keeps its characters on the heap, where a move hands the buffer
  // over. A short string may live inside the object itself, and its address would change with
  // every move.
  const std::string body = "<p>" + std::string(100000, 'x') + "\xc3\xa9</p>";
  const struct {
    const char* what;
    std::string bytes;
    const char* header;
    bool cut;
  } cases[] = {
      {"undeclared", body, "", false},
      {"declared", body, "utf-8", false},
      {"after a byte-order mark", "\xef\xbb\xbf" + body, "", false},
      {"cut in a character", body + "\xe2\x82", "", true},
  };
  for (const auto& c : cases) {
    std::string bytes = c.bytes;
    // Taken before the move, and afterwards only compared, never read through.
    const char* const held = bytes.data();
    const html::DecodedPage page = html::decode_page(std::move(bytes), c.header, true, c.cut);
    EXPECT_EQ(page.text, body) << c.what;
    // Equal addresses mean the text starts where the input did, so the three bytes of a mark must
    // be removed within the buffer. The casts make a failure print addresses; a const char* would
    // be printed as a string.
    EXPECT_EQ(static_cast<const void*>(page.text.data()), static_cast<const void*>(held)) << c.what;
  }
}

// With the cut flag set, an unfinished character at the end is dropped: three bytes of a four-byte
// UTF-8 character, a lone Shift_JIS lead byte, half a UTF-16 unit, or D83D, a high surrogate
// without its partner. FF can start no UTF-8 character, so it is still replaced.
TEST(PageEncodingTest, APageCutAtItsSizeLimitEndsAtACharacterBoundary) {
  const struct {
    std::string bytes;
    std::string header;
    std::string text;
  } cases[] = {
      {"ab\xe2\x82", "", "ab"},
      {"ab\xf0\x9f\x98", "", "ab"},
      {"ab\xc3\xa9", "", "ab\xc3\xa9"},
      {"ab\xff", "", "ab\xef\xbf\xbd"},  // invalid, not cut
      {"\x82\xa0\x82", "shift_jis", "\xe3\x81\x82"},
      {"\xff\xfeh\0\x3d"s, "", "h"},
      {"\xff\xfeh\0\x3d\xd8"s, "", "h"},  // the first half of a pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html::decode_page(c.bytes, c.header, false, true).text, c.text) << c.bytes;
  }
}

// A result of nullopt means that no usable declaration was found; no fallback to UTF-8 shows at
// this level.
TEST(PageEncodingTest, PrescansTheFirst1024BytesAndTheHeadBeyondAndSkipsWhatIsNoMeta) {
  const std::string pad(1000, ' ');
  // 1115 bytes with its tags, so whatever follows it starts past the 1024-byte mark.
  const std::string long_title = "<title>" + std::string(1100, 'x') + "</title>";
  // After 1000 spaces the 21-byte meta ends at 1021 and is found. With "<p>" and 30 letters
  // between, it would start at 1033, and the paragraph has already ended the head.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {pad + "<meta charset=euc-kr>", "euc-kr"},
      {pad + "<p>" + std::string(30, 'x') + "<meta charset=euc-kr>", std::nullopt},
      // Past 1024 bytes, while only what a head holds has come.
      {"<html><head>" + long_title + "<meta charset=euc-kr>", "euc-kr"},
      {"<head><script>" + std::string(1100, 'x') + "</script><link rel=x><meta charset=euc-kr>",
       "euc-kr"},
      {"<head>" + long_title + "</head><meta charset=euc-kr>", std::nullopt},
      {"<head>" + long_title + "<body><meta charset=euc-kr>", std::nullopt},
      {std::string(1020, ' ') + "<meta charset=euc-kr>", "euc-kr"},
      {"text<meta charset=euc-kr>", "euc-kr"},  // a tag starts at "<" only
      {"<!-- <meta charset=big5> --><meta charset=gbk>", "gbk"},
      {"<!--><meta charset=big5>", "big5"},
      {"<p title='<meta charset=big5>'><META CHARSET = ' GB2312 '>", "gbk"},
      {"<meta charset=no-such><meta charset=big5>", "big5"},
      {"<meta name=x charset=iso-8859-2 charset=big5>", "iso-8859-2"},
      {"<metax charset=big5>", std::nullopt},
      {"<meta charset=x-user-defined>", "windows-1252"},
      {"<meta http-equiv=content-type content=\"text/html;charset='windows-1251'\">",
       "windows-1251"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(html::declared_encoding(bytes), expected) << bytes;
  }
}

}  // namespace
