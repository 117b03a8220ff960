// Starting a server: the owner task with its attempts and back-off, and one connection attempt
// over standard input/output or Streamable HTTP that initializes a session and holds it.
#include <cstring>
#include <stdexcept>

#include "base/mcp/errors.hpp"
#include "base/mcp/stdio.hpp"
#include "base/mcp/streamable_http.hpp"

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/mcp/mcp_link_internal.hpp"
#include "vilmep/version.hpp"

extern char** environ;

namespace vilmep {
namespace {

// `base` with the `env` entries of a server's definition set over it, in order. Throws
// std::invalid_argument for entries that are no mapping of texts.
std::vector<std::pair<std::string, std::string>> with_server_entries(
    std::vector<std::pair<std::string, std::string>> base, const Json& definition) {
  const auto env = definition.find("env");
  if (env == definition.end()) return base;
  if (!env->is_object()) throw std::invalid_argument("env is not a mapping");
  for (const auto& [name, value] : env->items()) {
    std::string text = value.get<std::string>();
    auto same = std::find_if(base.begin(), base.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (same != base.end()) {
      same->second = std::move(text);
    } else {
      base.emplace_back(name, std::move(text));
    }
  }
  return base;
}

// The client's own environment, in order.
std::vector<std::pair<std::string, std::string>> client_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace_back(std::string(*e, static_cast<std::size_t>(eq - *e)), eq + 1);
  }
  return env;
}

aio::Awaitable<std::shared_ptr<mcp::Transport>> open_transport(const TransportArgs& args,
                                                               const MCPLinkManager::Timing& t) {
  if (args.http) {
    mcp::StreamableHttpOptions options{
        .url = args.url, .connect_timeout = t.http_timeout, .read_timeout = t.http_read_timeout};
    for (const auto& [name, value] : args.headers)
      options.headers.push_back({name, value});
    co_return mcp::StreamableHttpTransport::open(std::move(options));
  }
  mcp::StdioParameters parameters{.command = args.command,
                                  .args = args.args,
                                  .env = args.env,
                                  .cwd = args.cwd,
                                  .confinement = args.confinement};
  mcp::StdioOptions options{.close_timeout = t.stdio_close_timeout};
  if (t.stdio_max_line_bytes) options.max_line_bytes = *t.stdio_max_line_bytes;
  co_return mcp::StdioTransport::start(parameters, options);
}

// The failure itself when it is already an MCPServerError.
std::optional<MCPServerError> as_server_error(const std::exception_ptr& error) {
  if (const auto* e = aio::as<MCPServerError>(error)) return *e;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<SessionEntry> MCPLinkManager::Impl::start_server(const std::string& server_name,
                                                                 const Json& definition) {
  Ready ready;
  auto entry = std::make_shared<SessionEntry>(ready);
  entry->task = aio::spawn(serve_server(shared_from_this(), server_name, definition, ready));
  std::weak_ptr<Impl> weak = weak_from_this();
  entry->task.add_done_callback([weak, server_name, ready](const aio::AnyTask& task) {
    // A task cancelled before its first step never ran the body that answers the waiters.
    if (task.cancelled()) report_failure(ready, startup_cancelled(server_name));
    if (auto self = weak.lock()) self->forget_process(server_name, task);
  });
  return entry;
}

aio::Awaitable<void> MCPLinkManager::Impl::serve_server(std::shared_ptr<Impl> self,
                                                        std::string server_name, Json definition,
                                                        Ready ready) {
  std::exception_ptr failure;
  try {
    TransportArgs args = transport_arguments(server_name, definition);
    if (const auto launch = self->launches.find(server_name);
        !args.http && launch != self->launches.end()) {
      // Confined, a program that was not found is looked for inside in vain: it is said here.
      if (launch->second.confinement && launch->second.program.empty()) {
        report_failure(ready, missing_executable(server_name));
        co_return;
      }
      if (!launch->second.program.empty()) args.command = launch->second.program;
      if (launch->second.environment)
        args.env = with_server_entries(*launch->second.environment, definition);
      args.cwd = launch->second.cwd;
      args.confinement = launch->second.confinement;
    }
    co_await self->serve_with_retries(server_name, args, ready);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_file_not_found(failure)) {
    report_failure(ready, missing_executable(server_name));
    co_return;
  }
  if (aio::is_cancelled(failure)) {
    report_failure(ready, startup_cancelled(server_name));
    std::rethrow_exception(failure);
  }
  report_failure(ready, as_server_error(failure).value_or(
                            safe_failure(server_name, failure, Phase::kConnect)));
}

aio::Awaitable<void> MCPLinkManager::Impl::serve_with_retries(const std::string& server_name,
                                                              const TransportArgs& transport_args,
                                                              Ready ready) {
  for (int attempt = 0; attempt < MAX_CONNECTION_ATTEMPTS; ++attempt) {
    std::exception_ptr failure;
    try {
      co_await serve_transport(server_name, transport_args, ready);
      co_return;
    } catch (...) {
      aio::rethrow_if_cancelled();
      failure = std::current_exception();
    }
    if (ready.done()) co_return;  // the session was published and lost afterwards
    FailureDetails details = failure_details(failure);
    if (!is_retryable(details.error) || attempt + 1 == MAX_CONNECTION_ATTEMPTS) {
      report_failure(ready,
                     is_file_not_found(details.error)
                         ? missing_executable(server_name)
                         : as_server_error(details.error)
                               .value_or(safe_failure(server_name, details.error, details.phase)));
      co_return;
    }
    co_await retry_delay(attempt);
  }
}

aio::Awaitable<void> MCPLinkManager::Impl::retry_delay(int attempt) {
  co_await aio::sleep(backoff_seconds(attempt, timing));
}

TransportArgs MCPLinkManager::Impl::transport_arguments(const std::string& server_name,
                                                        const Json& definition) {
  if (definition.value("type", "") != "http") return server_parameters(server_name, definition);
  TransportArgs args{.http = true, .url = definition.at("url").get<std::string>()};
  auto headers = definition.find("headers");
  if (headers != definition.end()) {
    for (const auto& [name, value] : headers->items())
      args.headers.emplace_back(name, value.get<std::string>());
  }
  return args;
}

TransportArgs MCPLinkManager::Impl::server_parameters(const std::string& server_name,
                                                      const Json& definition) {
  try {
    TransportArgs args{.command = definition.at("command").get<std::string>(),
                       .env = with_server_entries(client_environment(), definition)};
    auto list = definition.find("args");
    if (list != definition.end()) args.args = list->get<std::vector<std::string>>();
    return args;
  } catch (const std::exception&) {
    throw server_error(server_name, tail::kBadParameters);
  }
}

aio::Awaitable<void> MCPLinkManager::Impl::serve_transport(const std::string& server_name,
                                                           const TransportArgs& transport_args,
                                                           Ready ready) {
  std::shared_ptr<mcp::Transport> transport;
  std::shared_ptr<mcp::ClientSession> session;
  std::exception_ptr failure;
  try {
    transport =
        co_await aio::wait_for(open_transport(transport_args, timing), timing.connection_timeout);
    if (auto* stdio = dynamic_cast<mcp::StdioTransport*>(transport.get())) {
      processes[server_name] = TrackedProcess{stdio->process(), aio::current_task(),
                                              transport_args.confinement.has_value()};
    }
    session = mcp::ClientSession::start(transport, {.client_info = {"vilmep", kVersion}});
    try {
      co_await aio::wait_for(session->initialize(), timing.initialization_timeout);
    } catch (...) {
      aio::rethrow_if_cancelled();
      throw InitializationFailure(std::current_exception());
    }
    ready.set_result(std::make_shared<SafeSession>(
        server_name, session, weak_from_this(), timing.list_timeout, timing.listing, listing_pool));
    // Hold the session until the owner task is cancelled or the connection ends.
    co_await session->wait_closed();
    throw mcp::ConnectionClosed();
  } catch (...) {
    failure = std::current_exception();
  }
  // Leave in reverse order: the session first, then the transport (and the server process).
  if (session) co_await session->close();
  if (transport) co_await transport->close();
  std::rethrow_exception(failure);
}

}  // namespace vilmep
