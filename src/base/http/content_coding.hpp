// A reply body as the server meant it: the content coding its Content-Encoding names (gzip or
// deflate, with zlib) undone piece by piece, so that a small compressed body never becomes a large
// buffer at once and a bound on the body counts the bytes it decodes to.
//
//   std::unique_ptr<http::BodyDecoder> d = http::BodyDecoder::for_header("gzip");  // null: none
//   d->add(raw_piece);
//   while (std::optional<std::string> text = d->take(64 * 1024)) use(*text);
//   d->finish();   // throws when the compressed body was cut short
//
// "identity", the words servers put there that name no coding ("none", "utf-8", "binary"...) and
// an absent header need no decoder; any other coding (br, zstd, compress, two codings at once) is
// refused by name (repeated header lines are one list: the client joins them). "x-gzip" is gzip. A
// "deflate" body is read as the zlib format the standard names, or as a bare deflate stream, as
// servers send both.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class BodyDecoder {
 public:
  // The decoder for a Content-Encoding value; null when the body needs none. Throws http::Error
  // (kUnsupportedCoding, naming the coding) for a coding it cannot undo.
  static std::unique_ptr<BodyDecoder> for_header(std::string_view content_encoding);

  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Adds the next raw bytes of the body.
  void add(std::string_view raw);
  // Up to `most` decoded bytes; nullopt when the bytes added so far give no more. Throws
  // http::Error (kProtocol) for a body that is not in its coding.
  std::optional<std::string> take(std::size_t most);
  // The raw body has ended: throws http::Error (kProtocol) when its compressed data had not.
  void finish() const;

 private:
  struct State;
  explicit BodyDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace http
