// The media type of a reply as the Fetch standard extracts it from its Content-Type headers, and
// the charset parameter the HTML standard takes the encoding from: every Content-Type value, split
// at commas outside quoted strings, parsed as the MIME Sniffing standard parses a MIME type; the
// last valid one wins, keeping the charset of an earlier one of the same type when it has none.
//
//   http::content_type_of(reply.headers)                 // "text/html; charset=gbk, text/html"
//   http::extract_mime_type("text/html; charset=gbk, text/html")->charset == "gbk"
//   http::extract_mime_type("text/html; a=\"b;charset=x\"")->charset == std::nullopt
//
// Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/message.hpp"

namespace http {

struct MimeType {
  std::string essence;                 // "type/subtype", lower case
  std::optional<std::string> charset;  // the parameter's value, quotes and escapes removed
};

// The values of every Content-Type header of `headers`, in order, joined by ", " as one combined
// header value; nullopt when there is none.
std::optional<std::string> content_type_of(const Headers& headers);

// The media type a combined Content-Type value names; nullopt when no part of it is a valid MIME
// type other than "*/*".
std::optional<MimeType> extract_mime_type(std::string_view combined);

}  // namespace http
