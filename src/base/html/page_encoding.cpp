/*
 * Turns the bytes of a page into UTF-8 text and reports which encoding they were read in.
 * decode_page() takes the encoding from a byte order mark, else from the header's label, else for
 * HTML from a <meta> found by the prescan, and falls back to UTF-8. Labels from the header and the
 * page go through one table, whose names then select the decoder. The `cut` flag says that the
 * bytes may stop in the middle of a character: an incomplete one at the end is then dropped
 * instead of being shown as a replacement character.
 */
#include "base/html/page_encoding.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "base/text/charset.hpp"
#include "base/text/utf8.hpp"

namespace html {
namespace {

// One row of the table below. Labels must be in lower case, because encoding_of_label() lowers
// only its input. A row with an empty `iconv` needs its own branch in decode_as(), or its pages
// come out as a single replacement character.
struct Encoding {
  std::string_view name;    // the Encoding Standard's, in lower case
  std::string_view iconv;   // the decoder's name; empty: decoded here
  std::string_view labels;  // separated by single blanks
};

// The Encoding Standard's labels, and "latin-1", which servers send for what browsers read as
// windows-1252.
constexpr std::array<Encoding, 40> kEncodings{{
    {"utf-8", "", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"ibm866", "IBM866", "866 cp866 csibm866 ibm866"},
    {"iso-8859-2", "ISO-8859-2",
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"iso-8859-3", "ISO-8859-3",
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"iso-8859-4", "ISO-8859-4",
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"iso-8859-5", "ISO-8859-5",
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988"},
    {"iso-8859-6", "ISO-8859-6",
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"iso-8859-7", "ISO-8859-7",
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"iso-8859-8", "ISO-8859-8",
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual"},
    {"iso-8859-8-i", "ISO-8859-8", "csiso88598i iso-8859-8-i logical"},
    {"iso-8859-10", "ISO-8859-10",
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"iso-8859-13", "ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"iso-8859-14", "ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"iso-8859-15", "ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"iso-8859-16", "ISO-8859-16", "iso-8859-16"},
    {"koi8-r", "KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"koi8-u", "KOI8-U", "koi8-ru koi8-u"},
    {"macintosh", "MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"windows-874", "CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"windows-1250", "CP1250", "cp1250 windows-1250 x-cp1250"},
    {"windows-1251", "CP1251", "cp1251 windows-1251 x-cp1251"},
    {"windows-1252", "",
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin-1 latin1 us-ascii windows-1252 x-cp1252"},
    {"windows-1253", "CP1253", "cp1253 windows-1253 x-cp1253"},
    {"windows-1254", "CP1254",
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254"},
    {"windows-1255", "CP1255", "cp1255 windows-1255 x-cp1255"},
    {"windows-1256", "CP1256", "cp1256 windows-1256 x-cp1256"},
    {"windows-1257", "CP1257", "cp1257 windows-1257 x-cp1257"},
    {"windows-1258", "CP1258", "cp1258 windows-1258 x-cp1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"gbk", "GBK",
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"gb18030", "GB18030", "gb18030"},
    {"big5", "BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"euc-jp", "EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"iso-2022-jp", "ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"shift_jis", "CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"euc-kr", "CP949",
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949"},
    {"replacement", "",
     "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {"utf-16be", "", "unicodefffe utf-16be"},
    {"utf-16le", "", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {"x-user-defined", "", "x-user-defined"},
}};

// U+FFFD in UTF-8, written where the bytes form no character.
constexpr std::string_view kReplacementText = "\xef\xbf\xbd";

bool is_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Changes ASCII letters only, whatever the locale, so bytes from 0x80 up pass through untouched.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only `s` is lowered, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Matches the table's names exactly, not its labels. decode_page() uses the result without a null
// check, so each name that reaches it has to be one from the table.
const Encoding* find_encoding(std::string_view name) {
  for (const Encoding& e : kEncodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// The characters windows-1252 puts at 0x80 to 0x9F; the rest of its bytes are their own code.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes below 0x80 are copied. Otherwise windows-1252 looks up 0x80 to 0x9F, so 0x80 becomes
// U+20AC, and keeps the rest as their own code, so 0xE9 becomes U+00E9. With `user_defined`, 0x80
// to 0xFF map to U+F780 to U+F7FF.
std::string decode_single_bytes(std::string_view bytes, bool user_defined) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else if (user_defined) {
      text::append_utf8(out, 0xF780 + b - 0x80);
    } else {
      text::append_utf8(out, b < 0xA0 ? kWindows1252High[b - 0x80] : b);
    }
  }
  return out;
}

// Joins surrogate pairs: the units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A
// surrogate without its partner becomes one replacement character and uses up only its own two
// bytes, so the unit after it is still read by itself.
std::string decode_utf16(std::string_view bytes, bool big_endian, bool cut) {
  std::string out;
  out.reserve(bytes.size());
  const auto unit = [&](std::size_t at) {
    const auto a = static_cast<unsigned char>(bytes[at]);
    const auto b = static_cast<unsigned char>(bytes[at + 1]);
    return static_cast<char32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::size_t at = 0;
  for (; at + 1 < bytes.size(); at += 2) {
    const char32_t u = unit(at);
    if (u < 0xD800 || u > 0xDFFF) {
      text::append_utf8(out, u);
    } else if (u <= 0xDBFF && at + 3 < bytes.size() && unit(at + 2) >= 0xDC00 &&
               unit(at + 2) <= 0xDFFF) {
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(at + 2) - 0xDC00));
      at += 2;
    } else if (u <= 0xDBFF && at + 3 >= bytes.size() && cut) {
      return out;  // a pair cut in two
    } else {
      out += kReplacementText;
    }
  }
  // A byte still left here is half a unit, which happens when the length is odd.
  if (at < bytes.size() && !cut) out += kReplacementText;
  return out;
}

// `bytes` without a UTF-8 sequence left incomplete at the end.
std::string_view without_cut_sequence(std::string_view bytes) {
  // Walks back over at most three bytes to the one that starts the last character. For an end of
  // E2 82, the second step finds E2, which needs 3 bytes but has 2, so both go. After three
  // continuation bytes there is nothing to cut, as no sequence is longer than four. Malformed
  // bytes stay for the decoder to replace.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (b < 0x80) return bytes;
    if (b < 0xC0) continue;                  // a continuation byte
    if (b < 0xC2 || b > 0xF4) return bytes;  // starts no character
    const std::size_t needed = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    return needed > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

std::string decode_as(std::string_view bytes, const Encoding& e, bool cut) {
  // Rows with an external decoder leave here; the branches below cover the rows whose `iconv` is
  // empty.
  if (!e.iconv.empty()) return text::decode_replacing(bytes, e.iconv, cut);
  if (e.name == "utf-8") return text::to_valid_utf8(cut ? without_cut_sequence(bytes) : bytes);
  if (e.name == "windows-1252") return decode_single_bytes(bytes, false);
  if (e.name == "x-user-defined") return decode_single_bytes(bytes, true);
  if (e.name == "utf-16be" || e.name == "utf-16le") {
    return decode_utf16(bytes, e.name == "utf-16be", cut);
  }
  // This encoding is never really decoded: a page of any length becomes one U+FFFD, and an empty
  // page stays empty.
  return bytes.empty() ? std::string() : std::string(kReplacementText);  // "replacement"
}

// The prescan of the HTML standard. It reads the first kUnconditional bytes whatever they hold,
// and beyond them as long as only elements that a head holds have come, as Chromium does (Firefox
// reloads the page for a declaration found there); a later declaration is not taken.
class Prescan {
 public:
  static constexpr std::size_t kUnconditional = 1024;

  explicit Prescan(std::string_view bytes) : s_(bytes) {}

  // Each turn starts at at_ and steps over one comment, tag or plain byte. The limit is tested
  // only between these, so a <meta> that starts before byte 1024 is read to its end even when it
  // reaches past it.
  std::optional<std::string> run() {
    while (at_ < s_.size()) {
      if (at_ >= kUnconditional && !in_head_) return std::nullopt;
      const std::string_view rest = s_.substr(at_);
      if (rest.starts_with("<!--")) {
        // The end of "-->", whose dashes may be those that opened the comment.
        const std::size_t end = s_.find("-->", at_ + 2);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 3;
        continue;
      }
      // The byte after the name keeps longer names such as "<metadata" out. A bare "<meta>" has no
      // attributes and goes through the general tag branch.
      if (starts_with_nocase(rest, "<meta") && rest.size() > 5 &&
          (is_space(rest[5]) || rest[5] == '/')) {
        at_ += 5;
        if (std::optional<std::string> found = meta()) return found;
        continue;
      }
      if (rest.size() > 1 && rest[0] == '<' &&
          (is_letter(rest[1]) || (rest[1] == '/' && rest.size() > 2 && is_letter(rest[2])))) {
        const bool end = rest[1] == '/';
        const std::size_t name_at = at_ + (end ? 2 : 1);
        while (at_ < s_.size() && !is_space(s_[at_]) && s_[at_] != '>')
          ++at_;
        // Once a tag has left the head, in_head_ stays false for good.
        in_head_ = in_head_ && held_by_head(s_.substr(name_at, at_ - name_at), end);
        // The attributes are read only to be skipped, so that a ">" or "<meta" inside a quoted
        // value is not taken for markup.
        while (attribute()) {
        }
        ++at_;
        continue;
      }
      // A doctype, a processing instruction or a "</" without a letter is skipped up to its ">"
      // and does not count as leaving the head.
      if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
        const std::size_t end = s_.find('>', at_);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 1;
        continue;
      }
      ++at_;
    }
    return std::nullopt;
  }

 private:
  static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  // Whether a tag of `name` keeps the prescan in the document's head: the elements a head holds
  // (and object), and the start of html or head.
  static bool held_by_head(std::string_view name, bool end) {
    // The longest name in the list, "noscript", has 8 letters, so a longer one is turned away
    // before it is copied.
    if (name.size() > 8) return false;
    std::string lowered;
    for (char c : name)
      lowered += lower(c);
    for (std::string_view held :
         {"script", "noscript", "style", "link", "meta", "object", "title", "base"}) {
      if (lowered == held) return true;
    }
    // The end tags of html and head do leave the head, unlike their start tags.
    return !end && (lowered == "html" || lowered == "head");
  }

  // The attributes of a <meta>, read up to its end; the encoding it declares, if any.
  std::optional<std::string> meta() {
    // need_pragma is unset while no encoding has been declared, true when it came from `content`,
    // which counts only along with http-equiv="content-type", and false when it came from
    // `charset`, which stands alone. The decision waits for the end of the tag, so the order of
    // the attributes does not matter.
    bool got_pragma = false;
    std::optional<bool> need_pragma;
    std::optional<std::string> charset;
    std::vector<std::string> seen;
    while (attribute()) {
      // The first of several attributes with the same name wins.
      if (std::find(seen.begin(), seen.end(), name_) != seen.end()) continue;
      seen.push_back(name_);
      if (name_ == "http-equiv") {
        got_pragma = got_pragma || value_ == "content-type";
      } else if (name_ == "content" && !charset) {
        if (std::optional<std::string> label = charset_in_content(value_)) {
          charset = encoding_of_label(*label).value_or("");
          need_pragma = true;
        }
      } else if (name_ == "charset") {
        // Replaces what `content` declared. An unknown label is stored as an empty string, which
        // still keeps a later `content` from being used, and the tag then declares nothing.
        charset = encoding_of_label(value_).value_or("");
        need_pragma = false;
      }
    }
    if (!need_pragma || (*need_pragma && !got_pragma) || !charset || charset->empty()) {
      return std::nullopt;
    }
    // The prescan could read this tag as single ASCII bytes, so the page cannot be UTF-16; the
    // HTML standard takes such a declaration as UTF-8.
    if (*charset == "utf-16be" || *charset == "utf-16le") return "utf-8";
    if (*charset == "x-user-defined") return "windows-1252";
    return charset;
  }

  // Reads the next attribute into name_ and value_ (both in lower case); false at the tag's end.
  bool attribute() {
    // Leaves at_ on the closing ">" for the caller. For `charset = "UTF-8"`, the name ends at the
    // blank, the "=" after it is consumed, and the quoted value becomes "utf-8" with at_ past the
    // quote. An attribute without a value returns true with value_ empty. Input that ends inside
    // an attribute returns false, so the unfinished attribute is not used.
    name_.clear();
    value_.clear();
    while (at_ < s_.size() && (is_space(s_[at_]) || s_[at_] == '/'))
      ++at_;
    if (at_ >= s_.size() || s_[at_] == '>') return false;
    for (;; ++at_) {
      if (at_ >= s_.size()) return false;
      const char c = s_[at_];
      // A "=" with no name before it falls through and becomes the first character of the name.
      if (c == '=' && !name_.empty()) {
        ++at_;
        break;
      }
      if (is_space(c)) {
        while (at_ < s_.size() && is_space(s_[at_]))
          ++at_;
        if (at_ >= s_.size()) return false;
        // Another attribute, or the tag's end, follows the blanks, so this one has no value and
        // at_ stays there for the next call.
        if (s_[at_] != '=') return true;
        ++at_;
        break;
      }
      if (c == '/' || c == '>') return true;
      name_ += lower(c);
    }
    while (at_ < s_.size() && is_space(s_[at_]))
      ++at_;
    if (at_ >= s_.size()) return false;
    if (s_[at_] == '"' || s_[at_] == '\'') {
      const char quote = s_[at_];
      for (++at_; at_ < s_.size(); ++at_) {
        if (s_[at_] == quote) {
          ++at_;
          return true;
        }
        value_ += lower(s_[at_]);
      }
      return false;
    }
    if (s_[at_] == '>') return true;
    for (; at_ < s_.size() && !is_space(s_[at_]) && s_[at_] != '>'; ++at_)
      value_ += lower(s_[at_]);
    return at_ < s_.size();
  }

  // The label after "charset=" in a content attribute's value, as the standard extracts it.
  static std::optional<std::string> charset_in_content(std::string_view v) {
    // Expects `v` in lower case, as attribute() leaves it. "text/html; charset=utf-8; x" gives
    // "utf-8", since an unquoted label ends at a blank or ";". A "charset" without "=" is passed
    // over and the search goes on after it; a quote that is never closed gives no label.
    std::size_t at = 0;
    while (true) {
      const std::size_t found = v.find("charset", at);
      if (found == std::string_view::npos) return std::nullopt;
      at = found + 7;
      while (at < v.size() && is_space(v[at]))
        ++at;
      if (at >= v.size() || v[at] != '=') continue;
      ++at;
      while (at < v.size() && is_space(v[at]))
        ++at;
      if (at >= v.size()) return std::nullopt;
      if (v[at] == '"' || v[at] == '\'') {
        const std::size_t end = v.find(v[at], at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(v.substr(at + 1, end - at - 1));
      }
      std::size_t end = at;
      while (end < v.size() && !is_space(v[end]) && v[end] != ';')
        ++end;
      return std::string(v.substr(at, end - at));
    }
  }

  std::string_view s_;
  // The next byte to read, shared by run(), meta() and attribute(), each of which goes on where
  // the last one stopped.
  std::size_t at_ = 0;
  bool in_head_ = true;  // only elements a head holds have come so far
  std::string name_;
  std::string value_;
};

}  // namespace

// "  Latin1 " is trimmed and lowered to "latin1" and gives "windows-1252". An empty or unknown
// label gives nullopt, which lets decode_page() go on to its next source.
std::optional<std::string> encoding_of_label(std::string_view label) {
  while (!label.empty() && is_space(label.front()))
    label.remove_prefix(1);
  while (!label.empty() && is_space(label.back()))
    label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  std::string key;
  for (char c : label)
    key += lower(c);
  for (const Encoding& e : kEncodings) {
    std::string_view labels = e.labels;
    while (!labels.empty()) {
      const std::size_t blank = labels.find(' ');
      // Compares whole labels, so "utf" does not match "utf-8". For the last label `blank` is npos
      // and substr takes the rest.
      if (labels.substr(0, blank) == key) return std::string(e.name);
      if (blank == std::string_view::npos) break;
      labels.remove_prefix(blank + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> declared_encoding(std::string_view bytes) {
  return Prescan(bytes).run();
}

DecodedPage decode_page(std::string bytes, std::string_view header_charset, bool html, bool cut) {
  std::string_view view = bytes;
  std::optional<std::string> encoding;
  std::size_t mark = 0;
  // A byte order mark outranks the header and the page's own declaration, and is not part of the
  // text.
  if (view.starts_with("\xef\xbb\xbf")) {
    encoding = "utf-8";
    mark = 3;
  } else if (view.starts_with("\xfe\xff")) {
    encoding = "utf-16be";
    mark = 2;
  } else if (view.starts_with("\xff\xfe")) {
    encoding = "utf-16le";
    mark = 2;
  }
  view.remove_prefix(mark);
  if (!encoding) encoding = encoding_of_label(header_charset);
  if (!encoding && html) encoding = declared_encoding(view);
  const Encoding* e = find_encoding(encoding.value_or("utf-8"));
  if (e->name == "utf-8") {
    // Valid UTF-8, as most pages are, is its own text: kept without a copy.
    const std::string_view body = cut ? without_cut_sequence(view) : view;
    if (text::is_valid_utf8(body)) {
      // `body` points into `bytes`, so its size is taken before erase() moves the contents.
      // Erasing drops the mark at the front, and resizing drops a cut sequence at the end.
      const std::size_t size = body.size();
      bytes.erase(0, mark);
      bytes.resize(size);
      return {std::move(bytes), std::string(e->name)};
    }
  }
  // UTF-8 that failed the check also arrives here, and decode_as() makes it valid.
  return {decode_as(view, *e, cut), std::string(e->name)};
}

}  // namespace html
