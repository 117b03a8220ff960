// Failure classification: which raw failures are transient, which mean a lost session or a reply
// that could not be understood, and the one safe MCPServerError text for each failure.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

#include "base/http/error.hpp"
#include "base/mcp/errors.hpp"

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/mcp/mcp_link_internal.hpp"

namespace vilmep {
namespace {

// What the rules need to know of one raw failure.
struct Traits {
  std::optional<int> status;     // the HTTP status of an answer outside 2xx
  bool timeout = false;          // the loop's time-out error
  bool os_connection = false;    // connection refused, reset or aborted, broken pipe
  bool http_timeout = false;     // the HTTP client's time-out
  bool http_transient = false;   // the HTTP client's time-out, network or protocol failure
  bool http_error = false;       // any failure of the HTTP client
  bool http_unreadable = false;  // an answer came but was too large to read
  bool lost_session = false;     // the session or its stream has ended
  bool malformed = false;        // a reply that could not be understood
};

bool mentions_lost_connection(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return message.find("connection closed") != std::string::npos ||
         message.find("end of stream") != std::string::npos;
}

Traits traits_of(const std::exception_ptr& error) {
  Traits t;
  if (!error) return t;
  try {
    std::rethrow_exception(error);
  } catch (const aio::TimeoutError&) {
    t.timeout = true;
  } catch (const std::system_error& e) {
    int code = e.code().value();
    t.os_connection =
        code == ECONNREFUSED || code == ECONNRESET || code == ECONNABORTED || code == EPIPE;
  } catch (const http::StatusError& e) {
    t.status = e.status();
    t.http_error = true;
  } catch (const http::Error& e) {
    t.http_error = true;
    switch (e.kind()) {
      case http::ErrorKind::kTimeout:
        t.http_timeout = true;
        t.http_transient = true;
        break;
      case http::ErrorKind::kConnect:
      case http::ErrorKind::kUnresolvedName:
      case http::ErrorKind::kProxyRefused:
      case http::ErrorKind::kTls:
      case http::ErrorKind::kProtocol:
        t.http_transient = true;
        break;
      case http::ErrorKind::kTooLarge:
      case http::ErrorKind::kUnsupportedCoding:
        t.http_unreadable = true;
        break;
      case http::ErrorKind::kInvalidRequest:
      case http::ErrorKind::kStatus:
      case http::ErrorKind::kRefusedAddress:
        break;
    }
  } catch (const mcp::ConnectionClosed&) {
    t.lost_session = true;
  } catch (const mcp::RpcError& e) {
    t.lost_session = mentions_lost_connection(e.what());
  } catch (const mcp::MalformedResponse&) {
    t.malformed = true;
  } catch (const json::ParseError&) {
    t.malformed = true;
  } catch (const nlohmann::ordered_json::exception&) {
    t.malformed = true;  // a value of the wrong type or a missing member
  } catch (const std::invalid_argument&) {
    t.malformed = true;
  } catch (...) {
    return t;  // only inspecting: unknown failures have no traits
  }
  return t;
}

// "64 MiB", or "1000 bytes" for a size that is not a whole number of MiB.
std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes > 0 && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

bool is_file_not_found(const std::exception_ptr& error) {
  const auto* spawn = aio::as<process::SpawnError>(error);
  return spawn && spawn->code() == ENOENT;
}

bool MCPLinkManager::is_lost_session_error(const std::exception_ptr& error) {
  return traits_of(error).lost_session;
}

bool MCPLinkManager::is_retryable(const std::exception_ptr& error) {
  Traits t = traits_of(error);
  if (t.status) return *t.status == 408 || *t.status == 425 || *t.status == 429 || *t.status >= 500;
  return t.timeout || t.os_connection || t.http_transient || t.lost_session;
}

bool MCPLinkManager::malformed_response(const std::exception_ptr& error) {
  return traits_of(error).malformed;
}

MCPServerError MCPLinkManager::safe_failure(const std::string& server_name,
                                            const std::exception_ptr& error, Phase phase) {
  Traits t = traits_of(error);
  // The request went out and what came back could not be read: it may well have run.
  if (phase == Phase::kOperation && (is_retryable(error) || t.http_unreadable)) {
    return server_error(server_name, tail::kCompletionUnknown);
  }
  if (t.status) {
    bool auth = *t.status == 401 || *t.status == 403;
    return server_error(server_name, auth ? tail::kRejected : tail::kHttpError);
  }
  if (t.timeout || t.http_timeout) return server_error(server_name, tail::kTimedOut);
  if (t.http_error) return server_error(server_name, tail::kUnreachable);
  if (const auto* line = aio::as<mcp::LineTooLong>(error)) {
    return server_error(server_name, ("' sent a message line longer than the " +
                                      size_text(line->bound()) + " vilmep reads.")
                                         .c_str());
  }
  if (phase != Phase::kConnect && t.malformed) return server_error(server_name, tail::kMalformed);
  switch (phase) {
    case Phase::kInitialize:
      return server_error(server_name, tail::kFailedToInitialize);
    case Phase::kOperation:
      return server_error(server_name, tail::kFailedOperation);
    case Phase::kConnect:
      return server_error(server_name, tail::kFailedToStart);
  }
  return server_error(server_name, tail::kFailedToStart);
}

MCPLinkManager::FailureDetails MCPLinkManager::failure_details(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InitializationFailure& e) {
    return {e.cause, Phase::kInitialize};
  } catch (...) {
    return {error, Phase::kConnect};  // only inspecting
  }
}

MCPServerError MCPLinkManager::missing_executable(const std::string& server_name) {
  return server_error(server_name, tail::kNoExecutable);
}

MCPServerError MCPLinkManager::startup_cancelled(const std::string& server_name) {
  return server_error(server_name, tail::kStartupCancelled);
}

}  // namespace vilmep
