// The Server-Sent Events parser: the format's field rules, line endings, and chunking at any
// point giving the same events.
#include "base/http/sse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/error.hpp"

namespace {

using Events = std::vector<http::SseEvent>;

// The arguments run data, type, id, while SseEvent is filled as type, data, id. The defaults are
// the type and id of an event whose stream named neither, so a case spells out only what differs.
http::SseEvent ev(std::string data, std::string type = "message", std::string id = "") {
  return http::SseEvent{std::move(type), std::move(data), std::move(id)};
}

struct Case {
  const char* name;
  std::string stream;
  Events expected;
};

// Shared by the whole-stream, two-chunk and byte-by-byte tests, so a case added here is checked
// under all three ways of feeding. The table is built on the first call and handed out by
// reference.
const std::vector<Case>& cases() {
  // The NUL case passes its length, 32, because a std::string built from a bare literal would stop
  // at the NUL. In "no data no event" the blank line clears the type "lonely" without an event,
  // yet the id 3 set in an equally empty block still reaches the later event.
  static const std::vector<Case> kCases = {
      {"one event", "data: hello\n\n", {ev("hello")}},
      {"multi-line data", "data: a\ndata:b\ndata:  c\n\n", {ev("a\nb\n c")}},
      {"named event with id", "event: ping\nid: 7\ndata: x\n\n", {ev("x", "ping", "7")}},
      {"id carries over",
       "id: 1\ndata: a\n\ndata: b\n\n",
       {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"empty id resets", "id: 1\ndata: a\n\nid\ndata: b\n\n", {ev("a", "message", "1"), ev("b")}},
      {"id with NUL ignored",
       std::string("id: 5\ndata: a\n\nid: 6\0x\ndata: b\n\n", 32),
       {ev("a", "message", "5"), ev("b", "message", "5")}},
      {"CRLF endings", "event: e\r\ndata: a\r\n\r\n", {ev("a", "e")}},
      {"CR endings", "data: a\rdata: b\r\r", {ev("a\nb")}},
      {"comments ignored", ": keep-alive\ndata: a\n: more\n\n", {ev("a")}},
      {"no data no event", "event: lonely\n\nid: 3\n\ndata: z\n\n", {ev("z", "message", "3")}},
      {"empty data line dispatches", "id: p\ndata:\n\n", {ev("", "message", "p")}},
      {"field without colon", "data\n\n", {ev("")}},
      {"only one space removed", "data:   x\n\n", {ev("  x")}},
      {"unknown fields ignored", "foo: bar\ndata: a\n\n", {ev("a")}},
      {"type resets after dispatch", "event: e\ndata: a\n\ndata: b\n\n", {ev("a", "e"), ev("b")}},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {ev("a")}},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {ev("a")}},
      {"JSON-RPC message",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1}\n\n",
       {ev("{\"jsonrpc\":\"2.0\",\"id\":1}")}},
  };
  return kCases;
}

TEST(SseParser, FollowsTheFormatsRules) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    http::SseParser p;
    // Only what feed returned is compared, so in the unfinished case "data: b", which no blank
    // line follows, must not be among the events.
    Events got = p.feed(c.stream);
    p.finish();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SseParser, AnySplitIntoTwoChunksGivesTheSameEvents) {
  for (const Case& c : cases()) {
    // The cut runs from 0 up to and including the size, so the first or second chunk is empty at
    // the ends. In between it falls inside field names, CRLF pairs and the three-byte mark.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
      http::SseParser p;
      Events got = p.feed(c.stream.substr(0, cut));
      Events rest = p.feed(c.stream.substr(cut));
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(SseParser, ByteByByteGivesTheSameEvents) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    http::SseParser p;
    Events got;
    // Each byte is a feed of its own, so a half-read line, a pending CR and a partial byte-order
    // mark all have to survive between calls.
    for (char ch : c.stream) {
      Events part = p.feed(std::string(1, ch));
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(SseParser, RetryTakesOnlyDigits) {
  http::SseParser p;
  EXPECT_FALSE(p.retry().has_value());
  (void)p.feed("retry: 1500\n\n");
  EXPECT_EQ(p.retry(), std::chrono::milliseconds(1500));
  (void)p.feed("retry: 2s\nretry: -1\nretry:\n\n");
  // "2s", "-1" and an empty value are each ignored whole, so the earlier 1500 stays and is neither
  // cleared nor replaced by 2.
  EXPECT_EQ(p.retry(), std::chrono::milliseconds(1500));
}

TEST(SseParser, ACRAtTheEndOfAChunkAndLFAtTheStartOfTheNextAreOneLineEnd) {
  http::SseParser p;
  // The CR already ends the line, but no blank line has come, so no event is due. If the LF
  // opening the next chunk counted as a second line end, "a" would be dispatched alone instead of
  // as "a\nb".
  EXPECT_TRUE(p.feed("data: a\r").empty());
  Events got = p.feed("\ndata: b\r\n\r\n");
  EXPECT_EQ(got, Events{ev("a\nb")});
}

TEST(SseParser, AnOversizedEventIsAnError) {
  http::SseParser p(/*max_event_bytes=*/64);
  try {
    // Each line adds ten data bytes and no blank line ends the event, so the size builds up over
    // separate feeds. Ten lines make 100 bytes, past the limit of 64.
    for (int i = 0; i < 10; ++i)
      (void)p.feed("data: 0123456789\n");
    FAIL() << "no error";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kTooLarge);
  }
  // The limit also covers a line whose end has not come: 100 bytes without a line break fail
  // before any field is known.
  http::SseParser q(/*max_event_bytes=*/64);
  EXPECT_THROW((void)q.feed(std::string(100, 'x')), http::Error);  // one endless line
}

}  // namespace
