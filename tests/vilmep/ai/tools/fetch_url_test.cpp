// The `fetch_url` tool against a loopback server: windows and notes, the cache, caps, errors,
// charsets and HTML conversion, with a cache of the test's own.
#include "vilmep/ai/tools/fetch_url.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/aio/cancel.hpp"
#include "base/http/address_class.hpp"
#include "base/http/local_server.hpp"

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/ai/tools/url_download.hpp"

#include "tests/support/compressed.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/private_network.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/test_certificates.hpp"

namespace vilmep::ai::tools {
namespace {

// Joins n copies of `piece`, and gives an empty string when n is zero. The count is of copies, not
// characters: 25000 copies of the two-byte é make 50000 bytes but 25000 code points, a difference
// the window tests rely on.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

const std::string kE = "\xc3\xa9";  // é: two bytes, one code point

// The tests below expect this answer after the blank line that closes the head. Some compare the
// whole output and some just its ending, so the wording here has to match the tool's exactly.
const std::string kRefusedFetch =
    "ERROR: Refused to fetch an address of this machine or one that is not globally reachable "
    "(loopback, private, shared, link-local, reserved, documentation, unspecified or multicast). "
    "Set VILMEP_FETCH_ALLOW_PRIVATE_ADDRESSES=1 to allow such addresses.";

// This machine's addresses that a server can listen on and a client reach without a scope:
// every interface address but loopback and IPv6 link-local ones.
std::vector<std::string> own_routable_addresses() {
  // Stays empty when the interfaces cannot be listed, so a caller must take an empty result as
  // "nothing to test with" rather than as a failure.
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address is listed with a null `ifa_addr`, so the null check has to
    // come before the address family is read further down.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    // Starts out empty on purpose: an entry that is neither IPv4 nor IPv6, or one that could not
    // be written out, leaves it empty and is dropped by the check at the end of the loop.
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
      // A link-local IPv6 address is ambiguous without the interface it belongs to, and the plain
      // text form made here carries no scope, so a client could not connect to it.
      if (IN6_IS_ADDR_LINKLOCAL(&a)) continue;
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    if (text[0] != '\0') out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// Gives each test a fresh server, cache and set of counters. A test registers its handlers, starts
// the server and then fetches. Since the fetch helpers share `cache_`, a repeated fetch within one
// test may be answered without a request, and `requests` is how a test tells the two apart.
class FetchUrlTest : public ::testing::Test {
 protected:
  // Serves `body` at `path` with `type`, counting requests and keeping the last Accept header;
  // chunked: without a Content-Length.
  void serve(const std::string& path, std::string body, std::string type, int status = 200,
             bool chunked = true) {
    // The handler runs on a server thread after `serve` has returned, so it holds its own copies
    // of the body and settings. `this` is captured for the counters and must stay valid while the
    // server runs.
    srv_.server().Get(path, [this, path, body, type, status, chunked](const httplib::Request& req,
                                                                      httplib::Response& res) {
      // Counted before any of the reply is sent, so once a fetch has its answer the count already
      // includes that request.
      record(path, req);
      res.status = status;
      if (!chunked) {
        // `set_content` knows the whole body and so declares its length, which the tool can report
        // as a total. The chunked branch below leaves the length undeclared.
        res.set_content(body, type);
        return;
      }
      // The provider is called after this handler has returned, hence its own copy of the body.
      res.set_chunked_content_provider(type, [body](std::size_t, httplib::DataSink& sink) {
        // Sends pieces of at most 64 KiB: a body of 70000 bytes goes out as 65536 and then 4464.
        // An empty body skips the loop and is simply finished.
        for (std::size_t at = 0; at < body.size(); at += 65536) {
          // A failed write means the client has gone, which is to be expected when the tool stops
          // reading at its size cap. Returning false ends the reply there.
          if (!sink.write(body.data() + at, std::min<std::size_t>(65536, body.size() - at))) {
            return false;
          }
        }
        sink.done();
        return true;
      });
    });
  }
  void record(const std::string& path, const httplib::Request& req) {
    // Handlers run on server threads while the test body reads the same maps, so both sides take
    // the lock.
    std::lock_guard lock(mutex_);
    ++requests_[path];
    // The placeholder keeps a request without an Accept header distinguishable from one with an
    // empty value.
    accept_[path] = req.has_header("Accept") ? req.get_header_value("Accept") : "(none)";
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    // A path that was never requested gets a new entry of zero here, so asking about it is valid
    // and answers 0.
    return requests_[path];
  }
  std::string accept(const std::string& path) {
    std::lock_guard lock(mutex_);
    return accept_[path];
  }

  std::string fetch_args(json::Json arguments) {
    // The test server listens on this machine, which the tool refuses by default, so the allowance
    // has to be given explicitly. Tests of the refusal itself call `fetch_url` directly instead.
    return fetch_url(arguments, FetchOptions{.timeout = std::chrono::seconds(30),
                                             .allow_private_addresses = true,
                                             .cache = &cache_});
  }
  // `more` is taken by value, so adding the URL does not change the caller's object. It must be an
  // object, since the URL is set by name; positional arguments go through `fetch_args`.
  std::string fetch(const std::string& path, json::Json more = json::Json::object()) {
    more["url"] = srv_.url(path);
    return fetch_args(more);
  }
  std::string head(const std::string& path, const std::string& title,
                   const std::string& note = {}) {
    // Builds the start of the expected output: the URL line, the title line, a note line if there
    // is one, then a blank line. An empty title still leaves "Title: " with its trailing space,
    // and an empty note adds no line at all.
    return "URL: " + srv_.url(path) + "\nTitle: " + title + (note.empty() ? "" : "\n" + note) +
           "\n\n";
  }

  test_support::HttpTestServer srv_;
  PageCache cache_;
  std::mutex mutex_;
  // Keyed by the path given to `serve`. Handlers registered directly on the server do not count
  // here and keep counters of their own.
  std::map<std::string, int> requests_;
  std::map<std::string, std::string> accept_;
};

// The text is 25000 code points in 50000 bytes, so a window measured in bytes would give half the
// expected characters and a wrong total.
TEST_F(FetchUrlTest, ReturnsWindowsInCodePointsWithNotesFromOneDownload) {
  std::string page =
      "<!DOCTYPE html><title>Long &amp; Wide</title><p>" + repeat(kE, 25000) + "</p>";
  serve("/long", page, "text/html");
  srv_.start();
  auto note = [](const char* range) {
    return std::string("Returning chars ") + range + " from 25000 total available";
  };

  // With no window arguments the first 10000 characters come back. The range in a note includes
  // both ends, hence "0 to 9999".
  EXPECT_EQ(fetch("/long"), head("/long", "Long & Wide", note("0 to 9999")) + repeat(kE, 10000));
  // The default window would reach 29999, so it is cut at the last character: 5000 remain,
  // numbered 20000 to 24999.
  EXPECT_EQ(fetch("/long", {{"start_index", 20000}}),
            head("/long", "Long & Wide", note("20000 to 24999")) + repeat(kE, 5000));
  // A start beyond the end is no error. The window is empty and the note repeats the start as both
  // ends of the range.
  EXPECT_EQ(fetch("/long", {{"start_index", 30000}}),
            head("/long", "Long & Wide", note("30000 to 30000")));
  // A negative start counts as 0 and a length of 0 asks for everything. As the whole text is
  // returned, there is no note.
  EXPECT_EQ(fetch("/long", {{"start_index", -5}, {"num_chars", 0}}),
            head("/long", "Long & Wide") + repeat(kE, 25000));
  // Numbers given as strings are accepted, and a negative length also means "to the end":
  // characters 24998 and 24999.
  EXPECT_EQ(fetch("/long", {{"start_index", "24998"}, {"num_chars", -1}}),
            head("/long", "Long & Wide", note("24998 to 24999")) + repeat(kE, 2));
  // The raw form comes from the same download; its window is shorter than the stored total.
  EXPECT_EQ(fetch("/long", {{"raw", "false"}, {"num_chars", 15}}),
            head("/long", "Long & Wide", note("0 to 14")) + page.substr(0, 15));
  EXPECT_EQ(requests("/long"), 1);
  // The one request was made by the first fetch, which wanted Markdown. A raw first fetch would
  // have recorded a different header, as the plain-text test shows.
  EXPECT_EQ(accept("/long"), ACCEPT_HEADER);
}

TEST_F(FetchUrlTest, ConvertsHtmlToMarkdown) {
  serve("/doc",
        "<html><head><title>Guide</title></head><body><h1>Start</h1>"
        "<p>Read <a href=\"https://example.org/x\">the docs</a>.</p>"
        "<ul><li>one</li><li>two</li></ul><pre><code>make test\n</code></pre></body></html>",
        "text/html; charset=utf-8");
  srv_.start();
  std::string markdown =
      "# Start\n\nRead [the docs](https://example.org/x).\n\n- one\n- two\n\n```\nmake test\n```";
  EXPECT_EQ(fetch("/doc"), head("/doc", "Guide") + markdown);
}

TEST_F(FetchUrlTest, APageTooComplexToConvertIsRefusedAndItsTextKept) {
  // A million tags are about 3 MB, below the download cap of 5 MiB, so the page arrives whole and
  // it is the conversion's work limit that stops it.
  const std::string page = "<html><body>" + repeat("<b>", 1000000) + "bold</body></html>";
  serve("/bold", page, "text/html");
  const std::string deep = "<html><body>" + repeat("<div>", 1000) + "deep</body></html>";
  serve("/deep", deep, "text/html");
  srv_.start();
  // Ends just before the byte offset, so the test does not depend on the exact place where the
  // converter gives up. The rest of the sentence is checked separately as a suffix.
  const std::string refused =
      head("/bold", "") +
      "ERROR: The page could not be converted to Markdown: the page needs more than 24 MiB of "
      "work to convert (stopped at byte ";
  EXPECT_TRUE(fetch("/bold").starts_with(refused)) << fetch("/bold").substr(0, 300);
  EXPECT_TRUE(fetch("/bold").ends_with("). Fetch it with raw=true to read its text."));
  // The page is longer than the default window, so a note line stands between title and text.
  // Searching for the blank line followed by the page's first 10000 characters avoids spelling
  // that note out.
  EXPECT_NE(fetch("/bold", {{"raw", true}}).find("\n\n" + page.substr(0, 10000)), std::string::npos)
      << "from the cached text";
  EXPECT_EQ(requests("/bold"), 1);
  // Nesting alone refuses no page: past the limit the elements are flattened.
  EXPECT_EQ(fetch("/deep"), head("/deep", "") + "deep");
}

TEST_F(FetchUrlTest, DecodesPagesAsABrowserDoes) {
  using namespace std::string_literals;
  // Over the 5 MiB cap, the cut falling inside a character.
  std::string big = "<html><head><title>Caf" + kE + "</title></head><body><p>x";
  while (big.size() < MAX_BYTES + 100)
    big += kE;
  serve("/big", big, "text/html");
  // The header names no charset, so the page's own meta element has to supply it. The two byte
  // pairs are the hiragana あ and い, checked below in their UTF-8 form.
  serve("/sjis", "<html><meta charset=Shift_JIS><title>\x82\xa0</title><p>\x82\xa2</p>",
        "text/html");
  // The `s` suffix is essential: the text contains zero bytes, and a plain literal would end at
  // the first one. The leading byte-order mark alone tells that this is little-endian UTF-16.
  serve("/utf16", "\xff\xfe<\0h\0t\0m\0l\0>\0<\0p\0>\0\xe9\0"s, "text/html");
  // Browsers read the label latin-1 as windows-1252, where 0x93 and 0x94 are curly quotation
  // marks. In strict ISO 8859-1 they would be control characters.
  serve("/quotes", "\x93quoted\x94 caf\xe9", "text/plain; charset=latin-1");
  // The stray byte 0xff can never occur in UTF-8. It becomes one replacement character, and the
  // valid text on both sides of it survives.
  serve("/stray", "<html><title>T</title><p>ok \xff caf" + kE + "</p>", "text/html; charset=utf-8");
  // The byte-order mark must be consumed by the decoding and not show up as an invisible first
  // character of the text.
  serve("/bom", "\xef\xbb\xbf<!doctype html><p>text</p>", "text/html");
  srv_.start();

  const std::string first = fetch("/big", {{"num_chars", 20}});
  EXPECT_TRUE(first.starts_with("URL: " + srv_.url("/big") + "\nTitle: Caf" + kE + "\n")) << first;
  EXPECT_TRUE(first.ends_with("\n\nx" + repeat(kE, 19))) << first;
  // The capped text holds 2621463 whole characters: 48 before the run of é and 2621415 in it.
  // Starting at 2621400 therefore returns the last 63, which is where a half character would
  // appear as U+FFFD.
  const std::string last = fetch("/big", {{"start_index", 2621400}, {"raw", true}});
  EXPECT_EQ(last.find("\xef\xbf\xbd"), std::string::npos) << "no character is cut";
  EXPECT_TRUE(last.ends_with(kE)) << last.substr(last.size() - 20);

  EXPECT_EQ(fetch("/sjis"), head("/sjis", "\xe3\x81\x82") + "\xe3\x81\x84");
  EXPECT_EQ(fetch("/utf16"), head("/utf16", "") + kE);
  EXPECT_EQ(fetch("/quotes"), head("/quotes", "") + "\xe2\x80\x9cquoted\xe2\x80\x9d caf" + kE);
  EXPECT_EQ(fetch("/stray"), head("/stray", "T") + "ok \xef\xbf\xbd caf" + kE);
  EXPECT_EQ(fetch("/bom"), head("/bom", "") + "text");
}

TEST_F(FetchUrlTest, AStopRequestEndsTheConversion) {
  const std::string page = "<html><body>" + repeat("<p>x</p>", 1000) + "</body></html>";
  serve("/stopped", page, "text/html");
  srv_.start();
  // The raw text is downloaded and cached first: a stop during a download cancels the fetch
  // itself, so the conversion of a cached page is where a stop shows in the answer.
  EXPECT_EQ(fetch("/stopped", {{"raw", true}}), head("/stopped", "") + page);
  std::stop_source stop;
  // Requested before the call, so the conversion finds the stop already set and the result does
  // not depend on timing.
  stop.request_stop();
  // Called directly because `fetch_args` passes no stop token. The cache is the fixture's, so the
  // page stored by the raw fetch is found.
  EXPECT_EQ(fetch_url(json::Json{{"url", srv_.url("/stopped")}},
                      FetchOptions{.timeout = std::chrono::seconds(30),
                                   .allow_private_addresses = true,
                                   .cache = &cache_,
                                   .stop = stop.get_token()}),
            head("/stopped", "") +
                "ERROR: The page could not be converted to Markdown: the conversion was stopped. "
                "Fetch it with raw=true to read its text.");
  // The stopped attempt left no partial Markdown behind, so the page converts in full now. The
  // total is 1000 letters plus 999 blank-line separators of two characters: 2998. The window of
  // three is the first letter and the separator after it.
  EXPECT_EQ(fetch("/stopped", {{"num_chars", 3}}),
            head("/stopped", "", "Returning chars 0 to 2 from 2998 total available") + "x\n\n");
  EXPECT_EQ(requests("/stopped"), 1);
}

// The total of a Markdown window counts the Markdown, not the HTML's declared length; a raw
// window's counts the declared length.
TEST_F(FetchUrlTest, TheMarkdownTotalCountsTheMarkdown) {
  std::string page = "<html><p>" + std::string(12000, 'x') + "</p><script>" +
                     std::string(50000 - 12000 - 30, ' ') + "</script></html>";
  // The pieces above add up to 50007 characters, so this trims the page to exactly 50000 by
  // dropping the closing html tag. The declared length is then a round number clearly different
  // from the 12000 characters of Markdown.
  page.resize(50000, ' ');
  serve("/declared", page, "text/html", 200, /*chunked=*/false);
  // Here the declared length is 8020 and the Markdown 8000 characters, which fits in the default
  // window. No note may appear, although the window is shorter than what was declared.
  serve("/short", "<html><p>" + std::string(8000, 'y') + "</p></html>", "text/html", 200,
        /*chunked=*/false);
  srv_.start();
  EXPECT_EQ(fetch("/declared"),
            head("/declared", "", "Returning chars 0 to 9999 from 12000 total available") +
                std::string(10000, 'x'));
  // The same cached page reports 50000 for its raw form, so the two totals have to be kept apart
  // even though one download served both.
  EXPECT_EQ(fetch("/declared", {{"raw", true}, {"num_chars", 3}}),
            head("/declared", "", "Returning chars 0 to 2 from 50000 total available") + "<ht");
  EXPECT_EQ(fetch("/short"), head("/short", "") + std::string(8000, 'y'));
}

TEST_F(FetchUrlTest, ABodyCutAtTheCapAlwaysCarriesTheUnknownTotalNote) {
  // Sent without a declared length, so after the cut at the cap the tool cannot know how much was
  // left. One-byte characters make positions in the text equal to byte offsets.
  serve("/huge", std::string(MAX_BYTES + 100, 'z'), "text/plain");
  srv_.start();
  auto unknown = [](const std::string& range) {
    return "Returning chars " + range + " from unknown total available; more data may exist";
  };
  EXPECT_EQ(fetch("/huge"), head("/huge", "", unknown("0 to 9999")) + std::string(10000, 'z'));
  // This window reaches the end of what is stored: ten characters, 5242870 to 5242879. The note is
  // still needed, because the stored end is the cap and not the end of the page.
  EXPECT_EQ(fetch("/huge", {{"start_index", MAX_BYTES - 10}}),
            head("/huge", "", unknown("5242870 to 5242879")) + std::string(10, 'z'));
  EXPECT_EQ(requests("/huge"), 1);
}

// A server may send its page compressed though nobody asked: the page reads as text, a bomb
// stops at the cap counted on what it decodes to, a coding that is not decoded is named, a word
// that names no coding passes, and a body not in its coding or cut short says why it failed.
TEST_F(FetchUrlTest, ACompressedPageReadsAsText) {
  // Takes a body that is already encoded and labels it with any coding at all, true or false. That
  // lets the test pair a correct label, a wrong one and a meaningless one with bytes of its
  // choice.
  const auto coded = [this](const std::string& path, const std::string& coding, std::string body) {
    srv_.server().Get(path, [coding, body](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", coding);
      res.set_content(body, "text/html; charset=utf-8");
    });
  };
  const std::string page = "<html><title>Packed</title><p>caf" + kE + "</p></html>";
  serve("/plain", page, "text/html; charset=utf-8");
  coded("/gzip", "gzip", test_support::compressed(page, test_support::kGzipBits));
  coded("/deflate", "deflate", test_support::compressed(page, test_support::kZlibBits));
  // Decodes to 20 MiB, four times the cap, but is small on the wire. A cap counted on received
  // bytes would never stop it.
  coded("/bomb", "gzip",
        test_support::compressed(std::string(4 * MAX_BYTES, 'z'), test_support::kGzipBits));
  coded("/br", "br", "\x1b\x03\x00\xf8");
  coded("/utf-8", "utf-8", page);
  coded("/none", "none", page);
  // Plain HTML labelled as gzip: it fails as invalid data, whereas the half body below begins as
  // valid gzip and fails for ending early. The two have different messages.
  coded("/wrong", "gzip", page);
  const std::string packed = test_support::compressed(page, test_support::kGzipBits);
  coded("/cut", "gzip", packed.substr(0, packed.size() / 2));
  srv_.start();
  for (const char* path : {"/plain", "/gzip", "/deflate", "/utf-8", "/none"})
    EXPECT_EQ(fetch(path), head(path, "Packed") + "caf" + kE) << path;
  // A body that is not in its coding, or is cut short, says so.
  EXPECT_EQ(fetch("/wrong"), head("/wrong", "") +
                                 "ERROR: Network error occurred while fetching the URL: the "
                                 "reply's body is not valid gzip data.");
  EXPECT_EQ(fetch("/cut"), head("/cut", "") +
                               "ERROR: Network error occurred while fetching the URL: the reply's "
                               "gzip body ended before its compressed data did.");
  const std::string unknown =
      "Returning chars 5242870 to 5242879 from unknown total available; more data may exist";
  // The last ten characters under the cap are readable and the total is unknown, the same as for
  // an uncompressed page that is too long. Reaching the cap is a cut, not an error.
  EXPECT_EQ(fetch("/bomb", {{"raw", true}, {"start_index", MAX_BYTES - 10}}),
            head("/bomb", "", unknown) + std::string(10, 'z'));
  EXPECT_EQ(fetch("/br"), head("/br", "") +
                              "ERROR: Network error occurred while fetching the URL: the reply's "
                              "content coding \"br\" is not supported (only gzip and deflate are "
                              "decoded).");
}

TEST_F(FetchUrlTest, PlainTextIsCachedAndRawSendsNoAcceptHeader) {
  serve("/notes.txt", "short text", "text/plain");
  srv_.start();
  // The raw fetch comes first so that the recorded Accept header is its own. The two later fetches
  // are answered from the cache and cannot overwrite it.
  EXPECT_EQ(fetch("/notes.txt", {{"raw", true}}), head("/notes.txt", "") + "short text");
  EXPECT_EQ(accept("/notes.txt"), "*/*");
  EXPECT_EQ(fetch("/notes.txt"), head("/notes.txt", "") + "short text");
  EXPECT_EQ(fetch("/notes.txt"), head("/notes.txt", "") + "short text");
  EXPECT_EQ(requests("/notes.txt"), 1);
  ASSERT_TRUE(cache_.find(srv_.url("/notes.txt")).has_value());
  // Plain text is shown as it is, so there is no converted form to store, and the null pointer
  // stands for that.
  EXPECT_EQ(cache_.find(srv_.url("/notes.txt"))->markdown, nullptr);
}

TEST_F(FetchUrlTest, AnswersFailuresInTheOutputLayout) {
  serve("/missing", "gone", "text/html", 404);
  // A reply of 301 is treated as a page like any other: its body is converted and shown, with the
  // relative link left as written.
  serve("/moved", "<html><body><p>Moved <a href=\"/target\">here</a></p></body></html>",
        "text/html", 301);
  serve("/target", "target", "text/plain");
  serve("/image", "\x89PNG", "image/png");
  // A binary type on its own would not be displayed. The declared charset is what makes it count
  // as text, and the content is then decoded with that charset.
  serve("/binary-with-charset", "caf\xe9", "application/octet-stream; charset=latin-1");
  serve("/latin", "caf\xe9", "text/plain; charset=ISO-8859-1");
  // A charset name that is not recognised does not fail the fetch; the body is read as UTF-8.
  serve("/unknown-charset", "caf" + kE, "text/plain; charset=x-no-such-set");
  serve("/undeclared", "caf\xe9", "text/plain");
  serve("/empty", "", "text/plain");
  srv_.start();
  struct Case {
    std::string path;
    // What must follow the head. The head is built with an empty title for each of these, the
    // converted HTML page included, since it has none.
    std::string content;
  };
  const Case cases[] = {
      {"/missing", "ERROR: HTTP error 404 while fetching the URL."},
      {"/moved", "Moved [here](/target)"},
      {"/image", "ERROR: Non-text resource; cannot display content."},
      {"/binary-with-charset", "caf" + kE},
      {"/latin", "caf" + kE},
      {"/unknown-charset", "caf" + kE},
      {"/undeclared", "caf\xef\xbf\xbd"},  // UTF-8 unless declared: the byte is replaced
      {"/empty", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fetch(c.path), head(c.path, "") + c.content) << c.path;
  // The loop has already fetched this path once, so this second fetch shows that it is requested
  // again.
  EXPECT_EQ(fetch("/missing"), head("/missing", "") + cases[0].content);
  EXPECT_EQ(requests("/missing"), 2);  // an error is not cached
  EXPECT_EQ(requests("/target"), 0);   // redirects are not followed
}

TEST_F(FetchUrlTest, RefusesOtherSchemesAndLogsTheNetworkError) {
  srv_.start();
  // The upper-case scheme shows that the check ignores case. None of these may get as far as
  // opening a file or a connection.
  for (const char* url : {"file:///etc/passwd", "FILE:///etc/passwd", "ftp://127.0.0.1/x",
                          "gopher://127.0.0.1:70/x", "dict://127.0.0.1:11211/stats"}) {
    EXPECT_EQ(
        fetch_args(json::Json{{"url", url}}),
        "URL: " + std::string(url) + "\nTitle: \n\nERROR: Only http and https URLs are supported.");
  }
  // Created after the loop so that its five calls are not captured. The lines compared below come
  // from the three calls that follow.
  vilmep::testing::LogCapture log;
  EXPECT_EQ(fetch_args(json::Json{{"url", "file:///etc/passwd"}}),
            "URL: file:///etc/passwd\nTitle: \n\nERROR: Only http and https URLs are supported.");
  // The address is trimmed and given the https scheme in the output, while the log line further
  // down keeps the argument exactly as it was passed, spaces included.
  EXPECT_EQ(fetch_args(json::Json{{"url", "  127.0.0.1:1/x "}}),
            "URL: https://127.0.0.1:1/x\nTitle: \n\nERROR: Network error occurred while fetching "
            "the URL.");
  EXPECT_EQ(fetch_args(json::Json{{"url", " \t"}}),
            "URL: \nTitle: \n\nERROR: Invalid or empty URL provided.");
  std::vector<std::string> lines = log.lines();
  // Three calls write one line each and the network failure adds a warning. A refused scheme and a
  // blank URL add none. The assertion also guards the indexing below.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "INFO [TOOL] fetch_url(file:///etc/passwd, raw=False, start_index=0, "
            "num_chars=10000)");
  EXPECT_EQ(lines[1],
            "INFO [TOOL] fetch_url(  127.0.0.1:1/x , raw=False, start_index=0, "
            "num_chars=10000)");
  EXPECT_TRUE(lines[2].starts_with("WARNING Network error fetching https://127.0.0.1:1/x: "))
      << lines[2];
  EXPECT_EQ(lines[3], "INFO [TOOL] fetch_url( \t, raw=False, start_index=0, num_chars=10000)");
}

TEST_F(FetchUrlTest, RefusesThisMachineInEveryAddressFormUnlessAllowed) {
  // Nothing here may leave the machine: no proxy is consulted, whatever the environment says.
  vilmep::testing::ScopedEnv env;
  env.set("no_proxy", "*");
  env.set("NO_PROXY", "*");
  env.unset(kAllowPrivateAddressesEnv);
  std::atomic<int> served{0};
  srv_.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("local secret", "text/plain");
  });
  srv_.start();
  const std::string port = std::to_string(srv_.port());
  const std::string& refused = kRefusedFetch;
  const std::string forms[] = {
      "http://127.0.0.1:" + port,
      "http://[::1]:" + port,
      "http://0x7f.1:" + port,
      "http://2130706433:" + port,
      "http://127.1:" + port,
      "http://localhost:" + port,
      "http://LocalHost:" + port,
      "http://[::ffff:127.0.0.1]:" + port,
      "http://[::ffff:7f00:1]:" + port,
      "http://0.0.0.0:" + port,
      "http://0:" + port,
      "http://[::]:" + port,
      "http://017700000001:" + port,
      "https://127.0.0.1:" + port,
      "127.0.0.1:" + port,
  };
  auto fetch_form = [&](const std::string& form, std::optional<bool> allow) {
    PageCache fresh;  // every call downloads
    // With `allow` unset the environment variable decides; a value given here is used instead of
    // it.
    return fetch_url(json::Json{{"url", form + "/secret"}},
                     FetchOptions{.allow_private_addresses = allow, .cache = &fresh});
  };
  for (const std::string& form : forms) {
    const std::string answer = fetch_form(form, std::nullopt);
    EXPECT_TRUE(answer.ends_with("\n\n" + refused)) << form << ": " << answer;
  }
  // Judging by the error text alone would not show whether a request had gone out first. The count
  // proves that none reached the handler.
  EXPECT_EQ(served, 0);

  // The allowance, injected or from the environment, lets the same request through.
  EXPECT_EQ(fetch_form(srv_.url(), true), head("/secret", "") + "local secret");
  // Exactly "1" opens the way. "true" and "yes" do not count, unlike for the strict proxy setting,
  // which accepts the usual spellings.
  for (const char* value : {"0", "true", "yes", ""}) {
    env.set(kAllowPrivateAddressesEnv, value);
    EXPECT_TRUE(fetch_form(srv_.url(), std::nullopt).ends_with(refused)) << value;
  }
  env.set(kAllowPrivateAddressesEnv, "1");
  EXPECT_EQ(fetch_form(srv_.url(), std::nullopt), head("/secret", "") + "local secret");
  // One request from the injected allowance and one from the variable; the refused attempts in
  // between added nothing.
  EXPECT_EQ(served, 2);
}

TEST_F(FetchUrlTest, ThisMachinesOwnAddressesAreRefusedWhateverTheirRange) {
  // A server on an interface address of this machine, the address the page names: refused
  // before anything is sent, though the same request reaches it when allowed.
  vilmep::testing::ScopedEnv env;
  env.set("no_proxy", "*");
  env.set("NO_PROXY", "*");
  env.unset(kAllowPrivateAddressesEnv);
  const std::vector<std::string> addresses = own_routable_addresses();
  // Without such an address the loop would pass without checking anything, so the test is reported
  // as skipped instead.
  if (addresses.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    std::atomic<int> served{0};
    // A separate server for each address, because the fixture's own is not bound there. Its
    // handler refers to `served`, which is declared first and therefore outlives it.
    test_support::HttpTestServer own;
    own.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
      ++served;
      res.set_content("own secret", "text/plain");
    });
    own.start(address);
    auto fetch_own = [&](std::optional<bool> allow) {
      PageCache fresh;
      return fetch_url(json::Json{{"url", own.url("/secret")}},
                       FetchOptions{.allow_private_addresses = allow, .cache = &fresh});
    };
    EXPECT_EQ(fetch_own(std::nullopt),
              "URL: " + own.url("/secret") + "\nTitle: \n\n" + kRefusedFetch);
    EXPECT_EQ(served, 0);
    // The same URL succeeds when allowed. Without this, the refusal above could be hiding a server
    // that was never reachable.
    EXPECT_EQ(fetch_own(true), "URL: " + own.url("/secret") + "\nTitle: \n\nown secret");
    EXPECT_EQ(served, 1);
  }
}

// Whether this machine's own name resolves here, and only to addresses a fetch must not reach.
std::optional<std::string> own_name_resolving_locally() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte ends the name even if
  // it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  // Without a socket type the resolver would list each address once per type. The zeroed family
  // field asks for both IPv4 and IPv6.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool local = true;
  // A single publicly reachable address among the results makes the name unusable here: the caller
  // expects a fetch of it to be refused for certain.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
    local = local && !http::may_reach_publicly(*a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  if (!local) return std::nullopt;
  return std::string(name);
}

// The user's proxy on this machine: it records what it is asked ("GET http://host/path") and
// answers itself, so nothing it is asked for ever leaves the machine.
class RecordingProxy {
 public:
  using Reply = std::function<http::ServerResponse(const http::ServerRequest&)>;

  // Port 0 lets the system choose a free port, which `url` then reads back from the server. Tests
  // therefore never compete for a fixed one.
  explicit RecordingProxy(Reply reply) : server_(http::LocalServer::bind("127.0.0.1", 0, {})) {
    server_->start([this, reply](const http::ServerRequest& r) {
      {
        // Held just for the append and released before `reply` runs, so a slow reply does not
        // block `asked`.
        std::lock_guard lock(mu_);
        asked_.push_back(r.method + " " + r.target);
      }
      return reply(r);
    });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // Returns a copy made under the lock, since a request may be recorded while the caller is still
  // reading.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
  // Declared last so that it is destroyed first, while the mutex and the list its handler uses
  // still exist.
  std::unique_ptr<http::LocalServer> server_;
};

TEST_F(FetchUrlTest, BehindAProxyTheTargetIsJudgedAndTheProxyIsTheUsersChoice) {
  RecordingProxy proxy([](const http::ServerRequest&) {
    return http::ServerResponse{.content_type = "text/plain", .body = "through the proxy"};
  });
  const std::string proxy_url = proxy.url();
  vilmep::testing::ScopedEnv env;
  env.unset(kAllowPrivateAddressesEnv);
  // Variables inherited from the user's environment could bypass the recording proxy or replace
  // it, so they are cleared before the two that matter are set.
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
    env.unset(name);
  env.set("http_proxy", proxy_url);
  env.set("https_proxy", proxy_url);
  // No allowance is passed and its variable is unset, so the default rules apply. The fresh cache
  // makes each call a real fetch.
  auto fetch_through = [](const std::string& url) {
    PageCache fresh;
    return fetch_url(json::Json{{"url", url}}, FetchOptions{.cache = &fresh});
  };

  std::vector<std::string> refused = {
      "http://10.0.0.7/admin",          "http://169.254.169.254/latest/meta-data/",
      "http://[::ffff:10.0.0.7]/admin", "http://0xa.0.0.7/admin",
      "https://10.0.0.7/admin",         "http://192.168.1.1:8080/",
  };
  // A name that resolves here to an address of this machine, however public it looks.
  if (std::optional<std::string> own = own_name_resolving_locally()) {
    refused.push_back("http://" + *own + "/admin");
  }
  for (const std::string& url : refused)
    EXPECT_TRUE(fetch_through(url).ends_with("\n\n" + kRefusedFetch)) << url;
  // Read before the public fetch below, so an empty list covers all the refused targets and the
  // later comparison can expect exactly one entry.
  EXPECT_EQ(proxy.asked(), std::vector<std::string>{}) << "refused before the proxy was asked";

  // A public target goes through the proxy, which is on a loopback address: the user's choice.
  EXPECT_EQ(fetch_through("http://93.184.215.14/page"),
            "URL: http://93.184.215.14/page\nTitle: \n\nthrough the proxy");
  EXPECT_EQ(proxy.asked(), std::vector<std::string>{"GET http://93.184.215.14/page"});
}

TEST(FetchUrlNames, NamesInAnyScriptFetchAndFailuresSayWhy) {
  // A private network whose resolver knows the ASCII form of bücher.test (a public address) and
  // nothing else; the user's proxy answers ordinary requests by name and refuses every tunnel.
  const auto resolver = [](const std::string& name, int type, int) -> test_support::Answer {
    if (name != "xn--bcher-kva.test") return std::nullopt;
    // Type 1 is DNS's A record. For other types the known name gets an empty list, which is not
    // the same answer as for an unknown name.
    return type == 1 ? std::vector<std::string>{"93.184.215.14"} : std::vector<std::string>{};
  };
  // The body makes no assertions of its own. It writes what it saw into one string, which is
  // compared after the call; no string at all means the private network could not be set up.
  const std::optional<std::string> seen = test_support::in_private_network(resolver, [] {
    RecordingProxy proxy([](const http::ServerRequest& r) {
      if (r.method == "CONNECT") return http::ServerResponse{.status = 403};
      return http::ServerResponse{.content_type = "text/plain", .body = "page of " + r.target};
    });
    ::unsetenv(kAllowPrivateAddressesEnv);
    for (const char* name : {"NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
      ::unsetenv(name);
    const std::string proxy_url = proxy.url();
    // With `through_proxy` false, "*" in no_proxy exempts all hosts and the fetch goes direct. The
    // variables are set again on each call, so the order of the calls does not matter.
    const auto fetch = [&](const std::string& url, bool through_proxy) {
      ::setenv("no_proxy", through_proxy ? "" : "*", 1);
      ::setenv("http_proxy", proxy_url.c_str(), 1);
      ::setenv("https_proxy", proxy_url.c_str(), 1);
      PageCache fresh;
      const std::string answer = fetch_url(json::Json{{"url", url}}, FetchOptions{.cache = &fresh});
      // Keeps what follows the first blank line, which drops the URL and title. The transcript
      // then holds one line of content or error for each fetch.
      return answer.substr(answer.find("\n\n") + 2) + "\n";
    };
    // Four routes in turn: a non-ASCII name that resolves, a name only the proxy knows, a tunnel
    // the proxy refuses, and a name looked up directly and not found. The last one never asks the
    // proxy, so three requests are recorded for four fetches.
    std::string out = fetch("http://bücher.test/a", true);
    out += fetch("http://only-the-proxy-knows.test/b", true);
    out += fetch("https://bücher.test:8443/c", true);
    out += fetch("http://nowhere.test/d", false);
    for (const std::string& line : proxy.asked())
      out += "asked: " + line + "\n";
    return out;
  });
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  EXPECT_EQ(*seen,
            "page of http://xn--bcher-kva.test/a\n"
            "page of http://only-the-proxy-knows.test/b\n"
            "ERROR: Network error occurred while fetching the URL: the proxy refused the request: "
            "403 Forbidden.\n"
            "ERROR: Network error occurred while fetching the URL: the host name could not be "
            "resolved.\n"
            "asked: GET http://xn--bcher-kva.test/a\n"
            "asked: GET http://only-the-proxy-knows.test/b\n"
            "asked: CONNECT xn--bcher-kva.test:8443\n");
}

TEST(FetchUrlNames, TheStrictProxySettingAsksForTheJudgedAddress) {
  // A private network whose resolver knows www.test (a public address) and nothing else; the
  // user's proxy answers ordinary requests by name and refuses every tunnel. By default the proxy
  // is asked by name, a name only it knows included; VILMEP_FETCH_PROXY_STRICT=1 (and that value
  // alone) asks it for the address judged here, and a name that does not resolve here is refused
  // before the proxy is asked.
  const auto resolver = [](const std::string& name, int type, int) -> test_support::Answer {
    if (name != "www.test") return std::nullopt;
    return type == 1 ? std::vector<std::string>{"93.184.215.14"} : std::vector<std::string>{};
  };
  struct Case {
    const char* strict;  // the setting's value; none: not set
    const char* url;
  };
  // The order matters, as the expected transcript lists one line for each case in this sequence.
  // The first five compare unset, "1" and "0"; the rest try other spellings.
  const std::vector<Case> cases = {
      {nullptr, "http://www.test/a"},    {"1", "http://www.test/a"},
      {"0", "http://www.test/a"},        {nullptr, "http://proxy-only.test/b"},
      {"1", "http://proxy-only.test/b"}, {"true", "http://www.test/a"},
      {" YES", "http://www.test/a"},     {"On", "http://www.test/a"},
      {"off", "http://www.test/a"},      {"False", "http://www.test/a"},
      {"maybe", "http://www.test/a"},
  };
  const std::optional<std::string> seen = test_support::in_private_network(resolver, [&] {
    RecordingProxy proxy([](const http::ServerRequest& r) {
      if (r.method == "CONNECT") return http::ServerResponse{.status = 403};
      return http::ServerResponse{.content_type = "text/plain", .body = "page of " + r.target};
    });
    ::unsetenv(kAllowPrivateAddressesEnv);
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "HTTPS_PROXY"})
      ::unsetenv(name);
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    std::string out;
    // The proxy's list grows over the whole run, so this index marks how much of it earlier cases
    // have already printed. Each line then shows just the requests its own case caused.
    std::size_t seen_asked = 0;
    for (const Case& c : cases) {
      // Set or removed anew for each case, or a value would carry over: the fourth case would
      // otherwise run with the third one's "0".
      if (c.strict == nullptr) {
        ::unsetenv(kStrictProxyEnv);
      } else {
        ::setenv(kStrictProxyEnv, c.strict, 1);
      }
      PageCache fresh;
      const std::string answer =
          fetch_url(json::Json{{"url", c.url}}, FetchOptions{.cache = &fresh});
      out += std::string(c.strict ? c.strict : "unset") + " " + c.url + ": " +
             answer.substr(answer.find("\n\n") + 2) + " | asked:";
      const std::vector<std::string> asked = proxy.asked();
      for (; seen_asked < asked.size(); ++seen_asked)
        out += " " + asked[seen_asked];
      out += "\n";
    }
    return out;
  });
  if (!seen) GTEST_SKIP() << "network namespaces are not available here";
  // In strict mode even a plain http fetch goes through a tunnel, to the resolved address and an
  // explicit port 80, which this proxy answers with 403. An empty list after "asked:" means the
  // fetch ended before the proxy was contacted.
  EXPECT_EQ(*seen,
            "unset http://www.test/a: page of http://www.test/a | asked: GET http://www.test/a\n"
            "1 http://www.test/a: ERROR: Network error occurred while fetching the URL: the proxy "
            "refused the request: 403 Forbidden. | asked: CONNECT 93.184.215.14:80\n"
            "0 http://www.test/a: page of http://www.test/a | asked: GET http://www.test/a\n"
            "unset http://proxy-only.test/b: page of http://proxy-only.test/b | asked: GET "
            "http://proxy-only.test/b\n"
            "1 http://proxy-only.test/b: ERROR: Network error occurred while fetching the URL: the "
            "host name could not be resolved. | asked:\n"
            // The usual spellings of true and false, in any case; any other value is refused
            // by name before anything is asked.
            "true http://www.test/a: ERROR: Network error occurred while fetching the URL: the "
            "proxy refused the request: 403 Forbidden. | asked: CONNECT 93.184.215.14:80\n"
            " YES http://www.test/a: ERROR: Network error occurred while fetching the URL: the "
            "proxy refused the request: 403 Forbidden. | asked: CONNECT 93.184.215.14:80\n"
            "On http://www.test/a: ERROR: Network error occurred while fetching the URL: the "
            "proxy refused the request: 403 Forbidden. | asked: CONNECT 93.184.215.14:80\n"
            "off http://www.test/a: page of http://www.test/a | asked: GET http://www.test/a\n"
            "False http://www.test/a: page of http://www.test/a | asked: GET http://www.test/a\n"
            "maybe http://www.test/a: ERROR: VILMEP_FETCH_PROXY_STRICT is \"maybe\", which is "
            "neither true nor false: set it to 1, true, yes or on (or 0, false, no or off) and try "
            "again. | asked:\n");
}

TEST_F(FetchUrlTest, AStopEndsADownloadThatNeverEnds) {
  // The page trickles bytes until the client goes away; no time-out or deadline comes first.
  struct Trickle {
    std::atomic<int> sent{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> release{false};  // lets the handler end if the stop does not
  };
  // Shared with the handler, which runs on a server thread and may still be using it when this
  // body returns.
  auto trickle = std::make_shared<Trickle>();
  srv_.server().Get("/endless", [trickle](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [trickle](std::size_t, httplib::DataSink& sink) {
      while (!trickle->release) {
        // A failed write is how the server learns that the client has closed the connection. The
        // flag set here is what shows that the stop ended the transfer and not just the wait for
        // it.
        if (!sink.write("x", 1)) {
          trickle->closed = true;
          return false;
        }
        ++trickle->sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sink.done();
      return true;
    });
  });
  srv_.start();
  std::stop_source stop;
  std::atomic<bool> returned{false};
  bool cancelled = false;
  // The fetch blocks until it is stopped, so it needs a thread of its own while this one requests
  // the stop.
  std::thread fetching([&] {
    try {
      fetch_url(json::Json{{"url", srv_.url("/endless")}},
                FetchOptions{.timeout = std::chrono::minutes(10),
                             .deadline = std::chrono::minutes(10),
                             .allow_private_addresses = true,
                             .cache = &cache_,
                             .stop = stop.get_token()});
    } catch (const aio::Cancelled&) {
      cancelled = true;
    }
    returned = true;
  });
  // Waits for the first byte to be sent, so the stop arrives during the download and not before
  // the request.
  EXPECT_TRUE(test_support::eventually([&] { return trickle->sent > 0; }));
  stop.request_stop();
  const test_support::Wait generous{.patience = std::chrono::seconds(30)};
  EXPECT_TRUE(test_support::eventually([&] { return trickle->closed.load(); }, generous))
      << "the server still sends";
  EXPECT_TRUE(test_support::eventually([&] { return returned.load(); }, generous));
  // Set before the join: if the stop had no effect, the page now ends normally and the fetching
  // thread returns instead of hanging the test.
  trickle->release = true;
  fetching.join();
  EXPECT_TRUE(cancelled);
  // The part received before the stop is not stored, so a later fetch would start afresh.
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(FetchUrlTest, ATrickleOfBytesEndsAtTheOverallDeadline) {
  // One byte every 50 ms never trips the per-phase time-out; the overall deadline ends the fetch.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  srv_.server().Get("/trickle", [stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [stop](std::size_t, httplib::DataSink& sink) {
      // Bounded at 600 × 50 ms, about 30 seconds, so the handler ends even if neither the flag nor
      // the client stops it.
      for (int i = 0; i < 600 && !*stop; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!sink.write("x", 1)) return false;
      }
      sink.done();
      return true;
    });
  });
  srv_.start();
  vilmep::testing::LogCapture log;
  // The deadline of 500 ms passes after about ten bytes, long before the time-out of 20 seconds
  // could, so the reported time-out must come from the deadline.
  const std::string answer = fetch_url(json::Json{{"url", srv_.url("/trickle")}},
                                       FetchOptions{.timeout = std::chrono::seconds(20),
                                                    .deadline = std::chrono::milliseconds(500),
                                                    .allow_private_addresses = true,
                                                    .cache = &cache_});
  *stop = true;
  EXPECT_EQ(answer, head("/trickle", "") + "ERROR: Timeout occurred while fetching the URL.");
  // The single line is the one that announces the call. A time-out adds no warning, unlike other
  // network errors.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(FetchUrlTest, RefusesAServerWithASelfSignedCertificate) {
  vilmep::testing::TempDir dir;
  test_support::TestCertificates certs = test_support::make_test_certificates(dir.path().string());
  auto ssl =
      std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str());
  // Checked before the server starts: with an unusable certificate the fetch would fail too, and
  // the test would pass for the wrong reason.
  ASSERT_TRUE(ssl->is_valid());
  test_support::HttpTestServer https(std::move(ssl), "https");
  std::atomic<int> served{0};
  https.server().Get("/secret", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  https.start();
  // `fetch_args` allows local addresses, so the address rule cannot be what refuses here; the
  // certificate is.
  EXPECT_EQ(fetch_args(json::Json{{"url", https.url("/secret")}}),
            "URL: " + https.url("/secret") +
                "\nTitle: \n\nERROR: Network error occurred while fetching the URL.");
  // The handshake comes before the request, so a rejected certificate means that the handler never
  // runs.
  EXPECT_EQ(served, 0);
}

TEST_F(FetchUrlTest, ATimeOutIsReportedWithoutAWarning) {
  // The handler may start only after the fetch has given up (a busy machine), so its state must
  // outlive this body: the server is stopped later, by the fixture.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  srv_.server().Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate->m);
    // The predicate covers a handler that starts after the release: it finds the flag set and does
    // not wait. The limit of 20 seconds keeps the server thread from waiting forever if nothing
    // releases it.
    gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->released; });
    res.set_content("late", "text/plain");
  });
  srv_.start();
  vilmep::testing::LogCapture log;
  std::string answer = fetch_url(json::Json{{"url", srv_.url("/slow")}},
                                 FetchOptions{.timeout = std::chrono::milliseconds(300),
                                              .allow_private_addresses = true,
                                              .cache = &cache_});
  {
    // The flag is changed under the same mutex the handler waits with, so the wake-up cannot slip
    // in between its check and its wait.
    std::lock_guard lock(gate->m);
    gate->released = true;
  }
  gate->cv.notify_all();
  EXPECT_EQ(answer, head("/slow", "") + "ERROR: Timeout occurred while fetching the URL.");
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(FetchUrlTest, ABadWindowArgumentLeavesTheToolOrBecomesTheUnexpectedError) {
  serve("/page", "<html><p>x</p></html>", "text/html");
  srv_.start();
  // After a download the page is stored, then the argument error leaves the tool.
  EXPECT_THROW(fetch("/page", {{"raw", true}, {"start_index", "abc"}}), std::invalid_argument);
  ASSERT_TRUE(cache_.find(srv_.url("/page")).has_value());
  // Converting the stored text runs inside the guard.
  EXPECT_EQ(fetch("/page", {{"num_chars", json::Json::array()}, {"start_index", "abc"}}),
            head("/page", "") + "ERROR: Unexpected error occurred while fetching the URL.");
  // The Markdown was stored before the window failed; a cache hit lets the error through.
  EXPECT_THROW(fetch("/page", {{"start_index", "abc"}}), std::invalid_argument);
  // The Markdown's notes count the Markdown, not the total the raw download recorded (21).
  EXPECT_EQ(fetch("/page"), head("/page", "") + "x");
  EXPECT_EQ(fetch("/page", {{"raw", true}, {"num_chars", 1}}),
            head("/page", "", "Returning chars 0 to 0 from 21 total available") + "<");
  EXPECT_EQ(requests("/page"), 1);
}

TEST_F(FetchUrlTest, BindsArgumentsByNameOrPosition) {
  serve("/p", "plain", "text/plain");
  srv_.start();
  // By position the order is URL, raw, start and length. Characters 1 and 2 of "plain" are "la".
  EXPECT_EQ(fetch_args(json::Json::array({srv_.url("/p"), true, 1, 2})),
            head("/p", "", "Returning chars 1 to 2 from 5 total available") + "la");
  // An unknown name, a missing URL and a fifth positional argument are all mistakes in the call
  // itself, so they are thrown and not written into the output.
  EXPECT_THROW(fetch_args(json::Json{{"url", "x"}, {"limit", 1}}), std::invalid_argument);
  EXPECT_THROW(fetch_args(json::Json{{"raw", true}}), std::invalid_argument);
  EXPECT_THROW(fetch_args(json::Json::array({"a", 1, 2, 3, 4})), std::invalid_argument);
  const Tool* tool = TOOL_MAPPING().find("fetch_url");
  ASSERT_NE(tool, nullptr);
  EXPECT_FALSE(tool->is_async());
}

TEST(FetchOutputTest, NotesFollowTheRecordedTotal) {
  // `full` is the length of the text held, `remote` the total the server declared if it did, and
  // `truncated` whether the text was cut at the cap. An empty `note` means that no note line is
  // expected.
  struct Case {
    const char* what;
    json::Json start;
    std::string window;
    std::size_t full;
    std::optional<std::int64_t> remote;
    bool truncated;
    std::optional<std::string> note;
  };
  // A declared total takes precedence over both the held length and the cut. With 5 declared, a
  // window ending at 2 is noted as part of 5, while one of five characters needs no note although
  // 9 are held.
  const Case cases[] = {
      {"whole text", 0, "abc", 3, std::nullopt, false, std::nullopt},
      {"shorter than the text", 2, "abc", 10, std::nullopt, false,
       "Returning chars 2 to 4 from 10 total available"},
      {"declared total wins over the cap", 0, "abc", 3, 5, true,
       "Returning chars 0 to 2 from 5 total available"},
      {"declared total reached", 0, "abcde", 9, 5, false, std::nullopt},
      {"cut at the cap", 0, "abc", 3, std::nullopt, true,
       "Returning chars 0 to 2 from unknown total available; more data may exist"},
      {"empty window", 7, "", 3, std::nullopt, false,
       "Returning chars 7 to 7 from 3 total available"},
      {"unreadable start counts as 0", "x", "ab", 5, std::nullopt, false,
       "Returning chars 0 to 1 from 5 total available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maybe_build_note_line(c.start, c.window, c.full, c.remote, c.truncated), c.note)
        << c.what;
  }
  // A fractional start is cut down to 1 and the string is read as 2. Counted in characters, that
  // gives é and "l"; counted in bytes it would give é alone.
  EXPECT_EQ(slice_content("h" + kE + "llo", 1.9, "2"), kE + "l");
  // False counts as a start of 0, and a null length asks for the rest of the text.
  EXPECT_EQ(slice_content("hello", false, nullptr), "hello");
  // Adding the start to the largest 64-bit length would overflow, so the end has to be limited
  // without that sum going wrong.
  EXPECT_EQ(slice_content("hello", 2, std::numeric_limits<std::int64_t>::max()), "llo");
  EXPECT_THROW(slice_content("hello", json::Json::array({1}), 1), std::invalid_argument);
  EXPECT_EQ(format_output("u", "t", "c", ""), "URL: u\nTitle: t\n\nc");
  // The note is the last argument but is placed between the title and the blank line, the same as
  // in a successful answer.
  EXPECT_EQ(error_output("u", "", "m", "n"), "URL: u\nTitle: \nn\n\nERROR: m");
}

TEST(PageCacheTest, KeepsTheMostRecentlyUsedPagesWithinItsBounds) {
  auto page = [](std::size_t size) {
    PageEntry e;
    // A page without title or Markdown, so its size in the cache is just its key and this text.
    e.text = std::make_shared<const std::string>(size, 't');
    return e;
  };
  PageCache cache(/*max_entries=*/2, /*max_bytes=*/1000);
  cache.store("a", page(100));
  cache.store("b", page(100));
  // A successful lookup counts as a use, which is what saves "a" from being removed when the third
  // page arrives.
  ASSERT_TRUE(cache.find("a"));  // "b" is now the least recently used
  cache.store("c", page(100));
  EXPECT_TRUE(cache.find("a"));
  EXPECT_FALSE(cache.find("b"));
  // Two entries of 101 bytes each: a one-letter key and 100 bytes of text. Keys are part of the
  // size.
  EXPECT_EQ(cache.bytes(), 202u);

  // Entry "c" grows to 951 bytes, and with the 101 of "a" that makes 1052, over the limit of 1000.
  // It is "a" that goes, although it was looked up after "c" was stored.
  cache.set_markdown("c", std::make_shared<const std::string>(850, 'm'));  // over the bytes
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find("c"));
  // Markdown for a page that is no longer held is dropped. The conversion may finish after its
  // page was removed, and it must not create an entry without text.
  cache.set_markdown("gone", std::make_shared<const std::string>("m"));
  EXPECT_EQ(cache.size(), 1u);

  PageEntry again = page(10);
  again.title = "T";
  cache.store("c", again);  // keeps the Markdown, replaces the rest
  std::optional<PageEntry> c = cache.find("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->markdown->size(), 850u);
  EXPECT_EQ(c->title, "T");
  // Key, title, new text and kept Markdown add up to 862. The 100 bytes of the replaced text must
  // have been subtracted, or the total would drift upward with each store.
  EXPECT_EQ(cache.bytes(), 1u + 1u + 10u + 850u);
}

}  // namespace
}  // namespace vilmep::ai::tools
