// The text of a web page from its bytes, decoded as a browser decodes it: a byte-order mark
// first, then the charset of the Content-Type header, then (for HTML) a <meta> declaration in the
// first 1024 bytes or, further on, still in the head, and UTF-8 when none of them names an
// encoding. Labels are read as the
// Encoding Standard reads them, so "latin1", "iso-8859-1" and "us-ascii" mean windows-1252 and
// "shift_jis" means the Windows form of Shift_JIS; an unknown label is passed over. Bytes that
// are invalid in the encoding become U+FFFD each; the page is never re-read in another encoding.
//
//   html::decode_page("\xef\xbb\xbfhi", "latin1", false).text == "hi"         // the mark wins
//   html::decode_page("<meta charset=sjis>\x82\xa0", "", true).encoding == "shift_jis"
//   html::decode_page("caf\xe9", "iso-8859-1", false).text == "caf\u00e9"
//   html::decode_page("\x93q\x94", "latin1", false).text == "\u201cq\u201d"
//   html::decode_page("a\xffz", "", false).text == "a\ufffdz"
//
// `cut`: the bytes were cut off at a size limit, so a character left incomplete at their end is
// left out rather than shown as U+FFFD. Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace html {

struct DecodedPage {
  std::string text;      // UTF-8, without the byte-order mark
  std::string encoding;  // the Encoding Standard's name in lower case: "utf-8", "windows-1252"
};

// `header_charset`: the charset parameter of the Content-Type, empty when there is none. `html`:
// the bytes are an HTML document, whose <meta> may declare its encoding. Bytes that are valid
// UTF-8 in that encoding become the text in place: pass them with std::move to spare a copy.
DecodedPage decode_page(std::string bytes, std::string_view header_charset, bool html,
                        bool cut = false);

// The encoding a label names ("Latin1 " -> "windows-1252"), or nullopt for an unknown one.
std::optional<std::string> encoding_of_label(std::string_view label);

// The encoding a <meta> element declares (its label read as encoding_of_label reads it), as the
// standard's prescan finds it in the first 1024 bytes or, beyond them, before the first tag of an
// element that a head does not hold (Chromium's end for it); nullopt when none does.
std::optional<std::string> declared_encoding(std::string_view bytes);

}  // namespace html
