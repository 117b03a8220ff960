// Bodies in a content coding: the decoder on its own (every form servers send, pieces of any
// size, bodies cut short or not in their coding), and the client that gives a reply's body
// decoded whether or not it asked for a coding.
#include "base/http/content_coding.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"

#include "tests/support/compressed.hpp"
#include "tests/support/raw_server.hpp"

namespace {

using test_support::compressed;

// The text the decoder gives for `raw`, added `piece` bytes at a time and taken `most` at a time.
std::string decode(std::string_view header, const std::string& raw, std::size_t piece,
                   std::size_t most) {
  std::unique_ptr<http::BodyDecoder> decoder = http::BodyDecoder::for_header(header);
  std::string out;
  for (std::size_t at = 0; at < raw.size(); at += piece) {
    decoder->add(std::string_view(raw).substr(at, piece));
    while (std::optional<std::string> text = decoder->take(most)) {
      EXPECT_LE(text->size(), most);
      out += *text;
    }
  }
  decoder->finish();
  return out;
}

std::string sample() {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "line " + std::to_string(i) + " of the page\n";
  return text;
}

TEST(BodyDecoder, UndoesEveryFormServersSendInPiecesOfAnySize) {
  const std::string text = sample();
  const struct {
    const char* header;
    int bits;
  } forms[] = {
      {"gzip", test_support::kGzipBits},    {"x-gzip", test_support::kGzipBits},
      {" GZIP ", test_support::kGzipBits},  {"identity, gzip", test_support::kGzipBits},
      {"deflate", test_support::kZlibBits}, {"deflate", test_support::kRawDeflateBits},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(std::string(form.header) + " " + std::to_string(form.bits));
    const std::string raw = compressed(text, form.bits);
    EXPECT_EQ(decode(form.header, raw, raw.size(), 1 << 20), text);
    EXPECT_EQ(decode(form.header, raw, 1, 7), text);
    EXPECT_EQ(decode(form.header, raw, 100, 64 * 1024), text);
  }
  // Two gzip members one after the other are one body.
  const std::string two =
      compressed("first ", test_support::kGzipBits) + compressed("second", test_support::kGzipBits);
  EXPECT_EQ(decode("gzip", two, 3, 5), "first second");
}

TEST(BodyDecoder, NoCodingNeedsNoDecoderAndOthersAreRefusedByName) {
  for (const char* none :
       {"", "identity", " Identity , identity", "none", "UTF-8", "utf-8, none"}) {
    EXPECT_EQ(http::BodyDecoder::for_header(none), nullptr) << none;
  }
  const struct {
    const char* header;
    std::string named;
  } refused[] = {
      {"br", "br"},
      {"zstd", "zstd"},
      {"compress", "compress"},
      {"gzip, br", "gzip, br"},
      {"gzip, gzip", "gzip, gzip"},
      {"x\x1b[31m", "x?[31m"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.header);
    try {
      static_cast<void>(http::BodyDecoder::for_header(r.header));
      ADD_FAILURE() << "accepted";
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::kUnsupportedCoding);
      EXPECT_EQ(std::string(e.what()), "the reply's content coding \"" + r.named +
                                           "\" is not supported (only gzip and deflate are "
                                           "decoded)");
    }
  }
}

TEST(BodyDecoder, ABodyCutShortOrNotInItsCodingFails) {
  const std::string raw = compressed(sample(), test_support::kGzipBits);
  EXPECT_THROW(decode("gzip", raw.substr(0, raw.size() / 2), 64, 1024), http::Error);
  EXPECT_THROW(decode("gzip", "plain text, not gzip", 64, 1024), http::Error);
  EXPECT_EQ(decode("gzip", "", 64, 1024), "") << "an empty body is empty";
}

// What the client gives for a reply with `head_lines` and `body`, read piece by piece: the body,
// or the error's kind and words.
std::string fetched(const std::string& head_lines, const std::string& body,
                    std::size_t max_body_bytes = 64 << 20) {
  test_support::RawServer server(test_support::answer_with(
      "HTTP/1.1 200 OK\r\n" + head_lines + "Content-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body));
  return aio::run([](std::string url, std::size_t most) -> aio::Awaitable<std::string> {
    http::Client client({.max_body_bytes = most});
    try {
      http::Request request{.url = url};
      http::Response r = co_await client.send(std::move(request));
      std::string seen = (r.header("Content-Length") ? "with length: " : "") + r.body;
      co_return seen;
    } catch (const http::Error& e) {
      std::string failed = std::string(http::to_string(e.kind())) + ": " + e.what();
      co_return failed;
    }
  }(server.url("/page"), max_body_bytes));
}

TEST(ClientContentCoding, ABodySentInACodingUnaskedIsGivenDecoded) {
  const std::string text = sample();
  const std::string url_words = "GET http://127.0.0.1:";
  EXPECT_EQ(fetched("", text), "with length: " + text) << "control: no coding";
  EXPECT_EQ(fetched("Content-Encoding: gzip\r\n", compressed(text, test_support::kGzipBits)), text);
  EXPECT_EQ(fetched("Content-Encoding: deflate\r\n", compressed(text, test_support::kZlibBits)),
            text);
  EXPECT_EQ(fetched("Content-Encoding: utf-8\r\n", text), "with length: " + text)
      << "a word that names no coding";
  // Each line names the codings applied in turn: two lines, two codings, refused by name.
  const std::string twice =
      fetched("Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n",
              compressed(compressed(text, test_support::kGzipBits), test_support::kGzipBits));
  EXPECT_TRUE(
      twice.ends_with("/page: the reply's content coding \"gzip, gzip\" is not supported "
                      "(only gzip and deflate are decoded)"))
      << twice.substr(0, 200);
  const std::string br = fetched("Content-Encoding: br\r\n", "\x1b\x03\x00\xf8");
  EXPECT_TRUE(br.starts_with("unsupported coding: GET http://127.0.0.1:")) << br;
  EXPECT_TRUE(
      br.ends_with("/page: the reply's content coding \"br\" is not supported (only gzip "
                   "and deflate are decoded)"))
      << br;
  // The size cap counts decoded bytes: 64 MiB of zeros come in about 64 KiB.
  const std::string bomb = compressed(std::string(64 << 20, '\0'), test_support::kGzipBits);
  ASSERT_LT(bomb.size(), 100u << 10);
  const std::string capped = fetched("Content-Encoding: gzip\r\n", bomb, 1 << 20);
  EXPECT_TRUE(capped.starts_with("too large: ")) << capped.substr(0, 200);
  EXPECT_TRUE(capped.ends_with(": the decoded body is larger than 1048576 bytes")) << capped;
}

}  // namespace
