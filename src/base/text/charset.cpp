/*
 * Decodes bytes of a named character set into UTF-8. decode_strict first looks the name up among
 * the built-in sets, which need no iconv, and then tries iconv with the name as given and
 * respelled; decode_replacing goes straight to iconv. Both end in decode_iconv, where OnError
 * settles what bad input does. Each call opens and closes its own descriptor, so calls share no
 * conversion state.
 */
#include "base/text/charset.hpp"

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <iconv.h>

#include "base/text/utf8.hpp"

namespace text {

namespace {

enum class Builtin { kUtf8, kLatin1, kAscii };

// Python's codec lookup form of a name: lower case, every run of other characters than letters,
// digits and "." as one "_".
std::string python_form(std::string_view name) {
  std::string out;
  bool gap = false;
  for (char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || static_cast<unsigned char>(c) >= 0x80;
    if (!keep) {
      // A run at the start leaves no gap, and one at the end is never written because "_" is added
      // only before the next kept character: " ISO-8859--1 " becomes "iso_8859_1".
      gap = !out.empty();
      continue;
    }
    if (gap) out += '_';
    gap = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<Builtin> builtin(std::string_view name) {
  struct Alias {
    std::string_view name;
    Builtin set;
  };
  // Names must be in python_form's output form or they never match. The size must equal the number
  // of entries: a spare one would have an empty name and match an empty key.
  static constexpr std::array<Alias, 21> kAliases{{
      {"utf_8", Builtin::kUtf8},
      {"utf8", Builtin::kUtf8},
      {"u8", Builtin::kUtf8},
      {"utf", Builtin::kUtf8},
      {"cp65001", Builtin::kUtf8},
      {"latin_1", Builtin::kLatin1},
      {"latin1", Builtin::kLatin1},
      {"latin", Builtin::kLatin1},
      {"l1", Builtin::kLatin1},
      {"iso_8859_1", Builtin::kLatin1},
      {"iso8859_1", Builtin::kLatin1},
      {"8859", Builtin::kLatin1},
      {"cp819", Builtin::kLatin1},
      {"iso_ir_100", Builtin::kLatin1},
      {"csisolatin1", Builtin::kLatin1},
      {"ascii", Builtin::kAscii},
      {"us_ascii", Builtin::kAscii},
      {"646", Builtin::kAscii},
      {"us", Builtin::kAscii},
      {"iso646_us", Builtin::kAscii},
      {"ansi_x3.4_1968", Builtin::kAscii},
  }};
  std::string key = python_form(name);
  for (const Alias& a : kAliases) {
    if (a.name == key) return a.set;
  }
  return std::nullopt;
}

std::optional<std::string> decode_builtin(std::string_view data, Builtin set) {
  switch (set) {
    case Builtin::kUtf8:
      if (!is_valid_utf8(data)) return std::nullopt;
      return std::string(data);
    case Builtin::kAscii:
      for (char c : data) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      }
      return std::string(data);
    // Each Latin-1 byte is the code point of the same number: 0xE9 becomes U+00E9, two bytes in
    // UTF-8. The output can therefore outgrow the reserved size.
    case Builtin::kLatin1: {
      std::string out;
      out.reserve(data.size());
      for (char c : data)
        append_utf8(out, static_cast<unsigned char>(c));
      return out;
    }
  }
  return std::nullopt;
}

// Owns an open descriptor and closes it on every way out, exceptions included. Callers rule out
// null before making one; a copy would close the descriptor twice.
class Converter {
 public:
  explicit Converter(iconv_t cd) : cd_(cd) {}
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// An iconv descriptor from `name` to UTF-8, or null when iconv does not know the name.
iconv_t open_to_utf8(const std::string& name) {
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) return cd;
  // EINVAL is iconv's answer for a conversion it does not offer. Other errors say nothing about
  // the name, so they are thrown.
  if (errno == EINVAL) return nullptr;
  throw std::system_error(errno, std::generic_category(), "cannot start a charset decoder");
}

// What decoding does with a sequence that is invalid, or incomplete at the end.
enum class OnError {
  kFail,           // fails the whole decoding
  kReplace,        // U+FFFD for the byte that starts it
  kReplaceButCut,  // the same, but nothing for an incomplete sequence at the end
};

// Converts in rounds of up to 64 KiB of output. Once the input is used up, calls with null input
// make iconv write what it still holds for sets with shift states, and the loop ends when that
// succeeds.
std::optional<std::string> decode_iconv(std::string_view data, iconv_t cd, OnError on_error) {
  std::string out;
  std::vector<char> buffer(64 * 1024);
  char* in = const_cast<char*>(data.data());
  std::size_t in_left = data.size();
  bool flushing = false;
  while (true) {
    char* out_ptr = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t rc = flushing ? iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                              : iconv(cd, &in, &in_left, &out_ptr, &out_left);
    // Taken before the result is looked at, since iconv may have written good output before it
    // stopped at an error.
    out.append(buffer.data(), buffer.size() - out_left);
    if (rc != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    // The buffer was full. iconv has moved in and in_left past what it converted, so the next
    // round carries on from there.
    if (errno == E2BIG) continue;
    if (errno != EILSEQ && errno != EINVAL) {
      throw std::system_error(errno, std::generic_category(), "charset decoding failed");
    }
    if (on_error == OnError::kFail) return std::nullopt;
    // iconv leaves in at the start of the bad sequence. Skipping one byte and retrying finds the
    // next good one: in UTF-8, 'a', 0xFF, 'b' gives "a", U+FFFD, "b".
    if (errno == EILSEQ) {
      out += "\xef\xbf\xbd";
      ++in;
      --in_left;
      continue;
    }
    // An incomplete sequence at the end.
    if (on_error == OnError::kReplace) out += "\xef\xbf\xbd";
    // Drops the tail; kept, it would give the same EINVAL in each round.
    in_left = 0;
    flushing = true;
  }
  if (on_error != OnError::kFail) return to_valid_utf8(out);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Whether `name` is a name alone, without iconv's suffixes ("//IGNORE").
bool usable_name(const std::string& name) {
  // iconv_open gets the name through c_str(), so an embedded NUL would cut it to a shorter name.
  return !name.empty() && name.find_first_of("/,") == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string decode_replacing(std::string_view data, std::string_view charset, bool cut) {
  const std::string name(charset);
  iconv_t cd = usable_name(name) ? open_to_utf8(name) : nullptr;
  if (!cd) throw UnknownCharsetError("unknown charset");
  Converter converter(cd);
  // The result is present here: decode_iconv returns nullopt only under kFail.
  return *decode_iconv(data, converter.get(), cut ? OnError::kReplaceButCut : OnError::kReplace);
}

std::optional<std::string> decode_strict(std::string_view data, std::string_view charset) {
  if (std::optional<Builtin> set = builtin(charset)) return decode_builtin(data, *set);
  std::string name(charset);
  const bool usable = usable_name(name);
  iconv_t cd = usable ? open_to_utf8(name) : nullptr;
  if (usable) {
    // Python's spellings: "utf_16_le" is iconv's "UTF-16LE" or "UTF16LE".
    std::string key = python_form(name);
    // "utf_16_le" is tried as "utf-16-le", then as "utf16le", and the first one iconv opens is
    // used.
    for (std::string_view joint : {"-", ""}) {
      if (cd) break;
      std::string candidate;
      for (char c : key) {
        if (c == '_') {
          candidate += joint;
        } else {
          candidate += c;
        }
      }
      // A candidate equal to name has just been refused, and a name of punctuation only, such as
      // "--", leaves none to try.
      if (!candidate.empty() && candidate != name) cd = open_to_utf8(candidate);
    }
  }
  if (!cd) throw UnknownCharsetError("unknown charset");
  Converter converter(cd);
  return decode_iconv(data, converter.get(), OnError::kFail);
}

}  // namespace text
