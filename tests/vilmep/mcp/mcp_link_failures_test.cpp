/*
 * Checks how failures of a link to an MCP server are sorted and worded. An error travels as an
 * exception_ptr and is tested for being worth a retry, a lost session or a malformed answer;
 * together with the phase it happened in, it then becomes a fixed sentence that names only the
 * server. The remaining tests cover the unwrapping of initialization failures, the waits between
 * retries and the validation of server definitions. The checks call static functions, so no server
 * or process is started.
 */
#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

#include "base/aio/cancel.hpp"
#include "base/http/error.hpp"
#include "base/json/json.hpp"
#include "base/mcp/errors.hpp"
#include "base/process/process.hpp"

#include "vilmep/mcp/mcp_link.hpp"

namespace {

using vilmep::MCPLinkManager;
using Phase = MCPLinkManager::Phase;

// The type is deduced from the argument, so the pointer holds the full derived error. Passing it
// as a base type would slice it and change how it is sorted.
template <class E>
std::exception_ptr make(E e) {
  return std::make_exception_ptr(std::move(e));
}

// The body is empty, so the status code is what decides.
std::exception_ptr status(int code) {
  return make(http::StatusError(code, "", "POST http://127.0.0.1/mcp"));
}

// Returns the message from the closing quote of the name onwards, which is why each expected tail
// starts with "'". The check before it makes sure that the cut falls in the right place.
std::string tail_of(const std::exception_ptr& error, Phase phase) {
  std::string text = MCPLinkManager::safe_failure("srv", error, phase).what();
  EXPECT_EQ(text.rfind("MCP server 'srv'", 0), 0u) << text;
  return text.substr(std::string("MCP server 'srv").size());
}

// Server errors and the statuses 408, 425 and 429 are worth a retry, other 4xx codes are not; of
// the system errors, a refused connection or broken pipe is, denied access is not. A lost session
// shows as a closed connection, or as an RPC error whose text says so in any case of letters. Each
// lost session in the table is retryable too, but not the reverse.
TEST(McpFailures, RetryableStatusesAndErrors) {
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool retryable;
    bool lost_session;
  } cases[] = {
      {"408", status(408), true, false},
      {"425", status(425), true, false},
      {"429", status(429), true, false},
      {"500", status(500), true, false},
      {"503", status(503), true, false},
      {"400", status(400), false, false},
      {"401", status(401), false, false},
      {"403", status(403), false, false},
      {"404", status(404), false, false},
      {"499", status(499), false, false},
      {"loop time-out", make(aio::TimeoutError()), true, false},
      {"refused", make(std::system_error(ECONNREFUSED, std::generic_category())), true, false},
      {"broken pipe", make(std::system_error(EPIPE, std::generic_category())), true, false},
      {"access denied", make(std::system_error(EACCES, std::generic_category())), false, false},
      {"http time-out", make(http::Error(http::ErrorKind::kTimeout, "t")), true, false},
      {"http connect", make(http::Error(http::ErrorKind::kConnect, "c")), true, false},
      {"http protocol", make(http::Error(http::ErrorKind::kProtocol, "p")), true, false},
      {"http bad request", make(http::Error(http::ErrorKind::kInvalidRequest, "i")), false, false},
      {"connection closed", make(mcp::ConnectionClosed()), true, true},
      {"rpc Connection Closed", make(mcp::RpcError(-32000, "Connection Closed")), true, true},
      {"rpc end of stream", make(mcp::RpcError(-32000, "unexpected END OF STREAM")), true, true},
      {"rpc method not found", make(mcp::RpcError(-32601, "Method not found")), false, false},
      {"malformed", make(mcp::MalformedResponse("m")), false, false},
      {"unknown", make(std::runtime_error("x")), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MCPLinkManager::is_retryable(c.error), c.retryable);
    EXPECT_EQ(MCPLinkManager::is_lost_session_error(c.error), c.lost_session);
  }
}

TEST(McpFailures, MalformedResponses) {
  EXPECT_TRUE(MCPLinkManager::malformed_response(make(mcp::MalformedResponse("m"))));
  EXPECT_TRUE(MCPLinkManager::malformed_response(make(json::ParseError("bad", 3))));
  // An invalid argument counts as malformed, like a JSON parse error.
  EXPECT_TRUE(MCPLinkManager::malformed_response(make(std::invalid_argument("v"))));
  EXPECT_FALSE(MCPLinkManager::malformed_response(
      make(std::system_error(ECONNREFUSED, std::generic_category()))));
  EXPECT_FALSE(MCPLinkManager::malformed_response(make(mcp::RpcError(-32601, "x"))));
  // A version that is not supported was still read correctly, so it doesn't count as malformed.
  EXPECT_FALSE(MCPLinkManager::malformed_response(make(mcp::UnsupportedProtocolVersion("9"))));
}

// The same error reads differently by phase. A 503 while connecting is an HTTP error, but during
// an operation the request may already have been carried out, so the text says that completion is
// unknown. A rejected login reads the same in both phases shown. A malformed answer is named as
// such once initialization has begun; while connecting it is a failed start.
TEST(McpFailures, SafeFailureTexts) {
  // Some errors carry the word "secret" or a path in their own text. The exact comparison proves
  // that none of it reaches the message.
  struct Case {
    const char* what;
    std::exception_ptr error;
    Phase phase;
    std::string tail;
  } cases[] = {
      {"503 in operation", status(503), Phase::kOperation,
       "' disconnected during an operation; completion is unknown."},
      {"time-out in operation", make(aio::TimeoutError()), Phase::kOperation,
       "' disconnected during an operation; completion is unknown."},
      {"closed in operation", make(mcp::ConnectionClosed()), Phase::kOperation,
       "' disconnected during an operation; completion is unknown."},
      {"answer head too large in operation",
       make(http::Error(http::ErrorKind::kTooLarge,
                        "POST h: the server's reply headers were too large")),
       Phase::kOperation, "' disconnected during an operation; completion is unknown."},
      {"answer too large in connect", make(http::Error(http::ErrorKind::kTooLarge, "b")),
       Phase::kConnect, "' could not be reached."},
      {"401 in operation", status(401), Phase::kOperation, "' rejected authentication."},
      {"403 in connect", status(403), Phase::kConnect, "' rejected authentication."},
      {"404 in operation", status(404), Phase::kOperation, "' returned an HTTP error."},
      {"503 in connect", status(503), Phase::kConnect, "' returned an HTTP error."},
      {"time-out in connect", make(aio::TimeoutError()), Phase::kConnect,
       "' connection timed out."},
      {"time-out in initialize", make(aio::TimeoutError()), Phase::kInitialize,
       "' connection timed out."},
      {"http time-out", make(http::Error(http::ErrorKind::kTimeout, "t")), Phase::kInitialize,
       "' connection timed out."},
      {"http connect", make(http::Error(http::ErrorKind::kConnect, "c")), Phase::kConnect,
       "' could not be reached."},
      {"malformed in initialize", make(mcp::MalformedResponse("m")), Phase::kInitialize,
       "' returned a malformed response."},
      {"malformed in operation", make(mcp::MalformedResponse("m")), Phase::kOperation,
       "' returned a malformed response."},
      {"malformed in connect", make(mcp::MalformedResponse("m")), Phase::kConnect,
       "' failed to start."},
      {"line past its bound in operation", make(mcp::LineTooLong(64 * 1024 * 1024)),
       Phase::kOperation, "' sent a message line longer than the 64 MiB vilmep reads."},
      {"line past its bound in initialize", make(mcp::LineTooLong(1000)), Phase::kInitialize,
       "' sent a message line longer than the 1000 bytes vilmep reads."},
      {"rpc error in operation", make(mcp::RpcError(-32601, "Method not found")), Phase::kOperation,
       "' failed to complete an operation."},
      {"newer protocol", make(mcp::UnsupportedProtocolVersion("2099-01-01")), Phase::kInitialize,
       "' failed to initialize."},
      {"unknown in initialize", make(std::runtime_error("secret")), Phase::kInitialize,
       "' failed to initialize."},
      {"unknown in connect", make(std::runtime_error("secret")), Phase::kConnect,
       "' failed to start."},
      {"spawn failure in connect", make(process::SpawnError(EACCES, "secret /path")),
       Phase::kConnect, "' failed to start."},
  };
  // A bound that is a whole number of MiB is shown in that unit, 64 * 1024 * 1024 as 64 MiB, while
  // 1000 stays in bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tail_of(c.error, c.phase), c.tail);
  }
}

TEST(McpFailures, TheServerNameIsTheOnlyVariablePart) {
  // A name that would not show as it is comes escaped in its own quotes.
  EXPECT_STREQ(MCPLinkManager::safe_failure("a 'b'\n", status(401), Phase::kConnect).what(),
               "MCP server \"a 'b'\\n\" rejected authentication.");
  // An apostrophe alone needs no escape, so the name keeps its plain single quotes. In the name
  // above it is the line break that forces the escaped form, which then takes double quotes
  // because the name holds single ones.
  EXPECT_STREQ(MCPLinkManager::safe_failure("it's", status(401), Phase::kConnect).what(),
               "MCP server 'it's' rejected authentication.");
  EXPECT_STREQ(
      MCPLinkManager::safe_failure("x\u202e", make(mcp::MalformedResponse("m")), Phase::kConnect)
          .what(),
      "MCP server 'x\\u202e' failed to start.");
  // These two texts depend on no exception, so they take just the name.
  EXPECT_STREQ(MCPLinkManager::missing_executable("x").what(),
               "MCP server 'x' executable was not found.");
  EXPECT_STREQ(MCPLinkManager::startup_cancelled("x").what(),
               "MCP server 'x' startup was cancelled.");
}

// The wrapper only records that the failure came during initialization. It is removed so that the
// cause can be sorted by its own type, and its presence sets the phase; an error without it counts
// as a connect failure.
TEST(McpFailures, DetailsUnwrapAnInitializationFailure) {
  std::exception_ptr cause = make(aio::TimeoutError());
  auto wrapped = MCPLinkManager::failure_details(make(vilmep::InitializationFailure(cause)));
  // Two exception_ptr values are equal only if they refer to the same exception object, so this
  // proves that the cause is handed on and not rebuilt.
  EXPECT_EQ(wrapped.error, cause);
  EXPECT_EQ(wrapped.phase, Phase::kInitialize);
  std::exception_ptr plain = make(std::runtime_error("x"));
  auto direct = MCPLinkManager::failure_details(plain);
  EXPECT_EQ(direct.error, plain);
  EXPECT_EQ(direct.phase, Phase::kConnect);
}

// The wait is 250 ms doubled once per attempt, counted from 0. Attempt 5 would come to 8,000 ms,
// but the cap holds it at 1,000.
TEST(McpFailures, BackoffDoublesUpToItsCap) {
  using std::chrono::milliseconds;
  EXPECT_EQ(MCPLinkManager::backoff_seconds(0), milliseconds(250));
  EXPECT_EQ(MCPLinkManager::backoff_seconds(1), milliseconds(500));
  EXPECT_EQ(MCPLinkManager::backoff_seconds(2), milliseconds(1000));
  EXPECT_EQ(MCPLinkManager::backoff_seconds(5), milliseconds(1000));
}

// A definition needs a known type and fields of the right kind. Values are not judged, so an empty
// url passes. Headers may be absent; if present they must be an object whose values are strings.
// An absent definition has its own message, apart from an invalid one.
TEST(McpFailures, ServerDefinitions) {
  using vilmep::Json;
  struct Case {
    const char* what;
    std::optional<Json> definition;
    std::string error;  // "" when valid
  } cases[] = {
      {"absent", std::nullopt, "MCP server 's' is not configured."},
      {"stdio", Json{{"type", "stdio"}, {"command", "x"}}, ""},
      {"stdio with a list command", Json{{"type", "stdio"}, {"command", {"x"}}},
       "MCP server 's' has an invalid configuration."},
      {"other type", Json{{"type", "sse"}, {"url", "u"}},
       "MCP server 's' has an invalid configuration."},
      {"no type", Json{{"command", "x"}}, "MCP server 's' has an invalid configuration."},
      {"http without headers", Json{{"type", "http"}, {"url", ""}}, ""},
      {"http with headers", Json{{"type", "http"}, {"url", "u"}, {"headers", {{"a", "b"}}}}, ""},
      {"http header of a number", Json{{"type", "http"}, {"url", "u"}, {"headers", {{"a", 1}}}},
       "MCP server 's' has an invalid configuration."},
      {"http headers as a list",
       Json{{"type", "http"}, {"url", "u"}, {"headers", Json::array({"a"})}},
       "MCP server 's' has an invalid configuration."},
      {"http url of a number", Json{{"type", "http"}, {"url", 3}},
       "MCP server 's' has an invalid configuration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both paths compare with `error`, so a bad definition that is accepted fails in the try block
    // and a good one that is refused fails in the catch.
    try {
      const Json& same = MCPLinkManager::server_definition("s", c.definition);
      EXPECT_EQ(c.error, "");
      // The same address shows that the caller's own definition comes back and no copy, so the
      // result is usable only as long as that definition lives.
      EXPECT_EQ(&same, &*c.definition);
    } catch (const vilmep::MCPServerError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

}  // namespace
