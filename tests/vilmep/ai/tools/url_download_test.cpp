// The URL fetch tool's download layer: URL normalisation, Content-Type, decoding, sniffing and
// titles as tables; the capped download against a loopback server.
#include "vilmep/ai/tools/url_download.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"

#include "tests/support/http_test_server.hpp"
#include "tests/support/raw_server.hpp"

namespace vilmep::ai::tools {
namespace {

using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;

TEST(UrlDownloadTest, NormalizesUrls) {
  const std::pair<json::Json, std::string> cases[] = {
      {" example.com/a b ", "https://example.com/a b"},
      {"HTTP://Host/X", "HTTP://Host/X"},
      {"ftp://host", "ftp://host"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"mailto:someone", "https://mailto:someone"},
      {"//host/p", "https:////host/p"},
      {"1http://x", "https://1http://x"},
      {"a+b.c-d://x", "a+b.c-d://x"},
      {" \t\n", ""},
      {42, ""},
      {nullptr, ""},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(normalize_url(url), expected) << url;
}

TEST(UrlDownloadTest, ParsesContentType) {
  // Each expected pair is the type and the charset, both lower-cased. Without a type the charset
  // is dropped too, an empty charset counts as absent, a space before "=" stops the parameter from
  // being recognised, and the first of two charsets in one value wins. A comma inside quotes does
  // not separate header values.
  const std::pair<std::optional<std::string>, Pair> cases[] = {
      {"Text/HTML; Charset=\"UTF-8\"", {"text/html", "utf-8"}},
      {"text/plain; charset='Latin-1'", {"text/plain", "latin-1"}},
      {"; charset=utf-8", {std::nullopt, std::nullopt}},
      {"text/plain; charset=", {"text/plain", std::nullopt}},
      {"text/plain; charset = utf-8", {"text/plain", std::nullopt}},
      {"text/plain; format=flowed; charset=a; charset=b", {"text/plain", "a"}},
      {" ; ;  ", {std::nullopt, std::nullopt}},
      {"", {std::nullopt, std::nullopt}},
      {std::nullopt, {std::nullopt, std::nullopt}},
      // A quoted parameter holds what looks like a charset: not one.
      {"text/html; a=\"b;charset=utf-16\"", {"text/html", std::nullopt}},
      {"text/html; a=\"b;charset=utf-16\"; charset=koi8-r", {"text/html", "koi8-r"}},
      {"text/html; charset=\"a\\\"b\"", {"text/html", "a\"b"}},
      // Two headers (their values joined): the last valid type wins, keeping an earlier charset
      // of the same type.
      {"text/plain; charset=gbk, text/html", {"text/html", std::nullopt}},
      {"text/html; charset=gbk, text/html", {"text/html", "gbk"}},
      {"text/html; charset=gbk, text/html; charset=big5", {"text/html", "big5"}},
      {"text/html; charset=gbk, */*, nonsense", {"text/html", "gbk"}},
      {"text/html; a=\"x,y\", text/plain", {"text/plain", std::nullopt}},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(parse_content_type(header), expected) << header.value_or("(absent)");
  }
}

// The whole choice of encodings is html::decode_page's; here, what the tool hands it.
TEST(UrlDownloadTest, DecodesABodyAsABrowserDoes) {
  struct Case {
    std::string bytes;
    std::optional<std::string> charset;
    // Whether a charset declared in the page's own markup counts: the same meta tag turns \x93
    // into a curly quote when this is true and is ignored when it is false.
    bool html;
    // Whether the body was cut short. The lone lead byte in "ab\xc3" is then dropped as half a
    // character instead of becoming U+FFFD.
    bool cut;
    std::string text;
  };
  // A label that is not known falls back to UTF-8, as does no label at all, and a byte that does
  // not fit becomes U+FFFD. Latin-1 labels decode as windows-1252, which is why \x93 gives U+201C
  // and not a control character.
  const Case cases[] = {
      {"caf\xe9", "iso-8859-1", false, false, "caf\xc3\xa9"},
      {"caf\xc3\xa9 \xff", "x-no-such-set", false, false, "caf\xc3\xa9 \xef\xbf\xbd"},
      {"caf\xe9", std::nullopt, false, false, "caf\xef\xbf\xbd"},
      {"\xef\xbb\xbfhi", std::nullopt, false, false, "hi"},
      {"<meta charset=latin1>\x93", std::nullopt, true, false, "<meta charset=latin1>\xe2\x80\x9c"},
      {"<meta charset=latin1>\x93", std::nullopt, false, false,
       "<meta charset=latin1>\xef\xbf\xbd"},
      {"ab\xc3", "utf-8", false, true, "ab"},
      {"", "Windows-1252", false, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body(c.bytes, c.charset, c.html, c.cut), c.text) << c.bytes;
  }
}

TEST(UrlDownloadTest, SniffsHtmlInTheFirst2048Characters) {
  // With 2044 blanks the six characters of "<html>" would end at 2050, past the window; with 2042
  // they end at 2048.
  const std::string pad(2044, ' ');
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"<!DOCTYPE html><p>", true},
      {"<HTML>", true},
      {"x <htmlx>", true},
      {pad + "<html>", false},                                // begins inside, ends beyond
      {std::string(2042, ' ') + "<html>", true},              // ends exactly at 2048
      {"\xc3\xa9" + std::string(2041, 'x') + "<html", true},  // 2048 code points, more bytes
      {"   ", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(looks_like_html(text), expected) << text.value_or("(absent)").substr(0, 20);
  }
}

TEST(UrlDownloadTest, ExtractsTheDocumentsTitle) {
  // The first title of the document itself counts: text inside a script is not markup, and an svg
  // title names the drawing. Runs of ASCII whitespace collapse to one space and the ends are
  // trimmed, but no-break spaces survive both. An unclosed title runs to the end of the input,
  // while an unfinished tag gives nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"<TITLE>  Tom &amp; Jerry \n</Title>", "Tom & Jerry"},
      {"<title lang=\"en\">A</title><title>B</title>", "A"},
      {"<titlebar>X</title>", ""},
      {"<title>no end", "no end"},
      {"<title", ""},
      {"<title>line\nbreak  joined</title>", "line break joined"},
      {"<title>&nbsp;x&nbsp;</title>", "\xc2\xa0x\xc2\xa0"},
      {"<title>a &lt;b&gt; c</title>", "a <b> c"},
      {"<script>document.write('<title>x</title>')</script><title>y</title>", "y"},
      {"<svg><title>icon</title></svg><title>page</title>", "page"},
      {"no title here", ""},
  };
  for (const auto& [html, expected] : cases)
    EXPECT_EQ(extract_title_from_html(html), expected) << html;
}

// The title goes into every answer: it is cut to kMaxTitleChars.
TEST(UrlDownloadTest, ALongTitleIsCut) {
  const std::string fits(kMaxTitleChars, 'x');
  EXPECT_EQ(extract_title_from_html("<title>" + fits + "</title>"), fits);
  std::string bomb;  // 5.2 MB of pieces that are each not a reference
  while (bomb.size() < 5200000)
    bomb += "&\r";
  const std::string cut = "\xe2\x80\xa6";  // …
  std::string expected;
  // Each "&\r" comes out as the two characters "& ", so half of kMaxTitleChars pieces fill the
  // limit. The ellipsis comes on top of the limit, and the space before it is not trimmed.
  for (std::size_t i = 0; i < kMaxTitleChars / 2; ++i)
    expected += "& ";
  EXPECT_EQ(extract_title_from_html("<html><title>" + bomb + "</title>"), expected + cut);
  // The limit applies to decoded text: the two references are two characters too many, and one
  // ellipsis stands for both.
  const std::string amps = "<title>" + std::string(kMaxTitleChars, 'a') + "&amp;&amp;</title>";
  EXPECT_EQ(extract_title_from_html(amps), std::string(kMaxTitleChars, 'a') + cut);
}

// Serves `size` bytes in chunks of 64 KiB without a Content-Length.
void serve_chunked(httplib::Server& server, const std::string& path, std::size_t size) {
  // The size is captured by value because the handler runs long after this function has returned.
  server.Get(path, [size](const httplib::Request&, httplib::Response& res) {
    // The provider is called again and again for one response. Its counter lives in the lambda,
    // which is made anew per request, so every download starts from zero.
    res.set_chunked_content_provider(
        "text/plain", [size, sent = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
          if (sent >= size) {
            // This ends the chunked body; returning true alone would only ask for the next call.
            sink.done();
            return true;
          }
          std::size_t n = std::min<std::size_t>(64 * 1024, size - sent);
          sent += n;
          // The temporary string lives until the write returns. A failed write, as when the client
          // hangs up at the cap, returns false and ends the response.
          return sink.write(std::string(n, 'a').data(), n);
        });
  });
}

DownloadResult download(const std::string& url) {
  // The URL is a by-value parameter, so it is kept in the coroutine's frame, and the lambda
  // captures nothing that could dangle across a suspension.
  return aio::run([](std::string u) -> aio::Awaitable<DownloadResult> {
    http::ClientOptions options;
    // The client's own body limit lies far above MAX_BYTES, so a cut seen in these tests comes
    // from the cap in download_with_cap.
    options.max_body_bytes = 64 * MAX_BYTES;
    http::Client client(options);
    DownloadResult result = co_await download_with_cap(client, std::move(u), std::nullopt);
    co_return result;
  }(url));
}

TEST(UrlDownloadTest, KeepsAtMostMaxBytesAndReadsNoBodyForErrors) {
  test_support::HttpTestServer srv;
  serve_chunked(srv.server(), "/exact", MAX_BYTES);
  // One byte over the cap is the smallest body that must be reported as truncated.
  serve_chunked(srv.server(), "/over", MAX_BYTES + 1);
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/html");
  });
  srv.server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain; charset=ascii");
  });
  srv.server().Get("/twice", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Type", "text/plain; charset=gbk");
    res.set_header("Content-Type", "text/html");
    // The body is assigned directly because set_content would set a Content-Type of its own; the
    // two set_header calls add two separate headers.
    res.body = "hi";
  });
  // The routes are all registered before the server begins to answer requests.
  srv.start();

  // Every Content-Type header's value, in order, as one combined value.
  EXPECT_EQ(download(srv.url("/twice")).content_type_header, "text/plain; charset=gbk, text/html");

  DownloadResult exact = download(srv.url("/exact"));
  EXPECT_EQ(exact.content_bytes->size(), MAX_BYTES);
  EXPECT_FALSE(exact.truncated_by_cap);
  // A chunked response announces no length, so the total stays unknown even though the whole body
  // arrived.
  EXPECT_EQ(exact.remote_total, std::nullopt);

  DownloadResult over = download(srv.url("/over"));
  EXPECT_EQ(over.content_bytes->size(), MAX_BYTES);
  EXPECT_TRUE(over.truncated_by_cap);

  DownloadResult missing = download(srv.url("/missing"));
  EXPECT_EQ(missing.status_code, 404);
  // Absent, not empty: the error's body was never read. The total of 8 is still known from the
  // announced length of "not here".
  EXPECT_EQ(missing.content_bytes, std::nullopt);
  EXPECT_EQ(missing.remote_total, 8);
  EXPECT_EQ(missing.content_type_header, "text/html");
  EXPECT_FALSE(missing.truncated_by_cap);

  DownloadResult small = download(srv.url("/small"));
  EXPECT_EQ(small.status_code, 200);
  EXPECT_EQ(small.content_bytes, "hi");
  EXPECT_EQ(small.content_type_header, "text/plain; charset=ascii");
  EXPECT_EQ(small.remote_total, 2);
  EXPECT_FALSE(small.truncated_by_cap);
}

// A chunked body is framed by its chunks: a Content-Length sent beside them says nothing of it.
TEST(UrlDownloadTest, AChunkedBodyWithALyingLengthIsWhole) {
  // The response is written out byte for byte, since the two framing headers contradict each
  // other. One chunk of 5 bytes and the zero chunk complete the body; a reader that went by the
  // length would wait for 999994 more.
  test_support::RawServer srv(test_support::answer_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 999999\r\n"
      "Transfer-Encoding: chunked\r\n\r\n5\r\nwhole\r\n0\r\n\r\n"));
  DownloadResult result = download(srv.url("/lying"));
  EXPECT_EQ(result.content_bytes, "whole");
  EXPECT_EQ(result.remote_total, std::nullopt);
  EXPECT_FALSE(result.truncated_by_cap);
}

}  // namespace
}  // namespace vilmep::ai::tools
