// The MCP client under test by the conformance suite (@modelcontextprotocol/conformance): the
// suite starts a scripted server, runs this program with the server's URL as its last argument
// and the scenario's name in MCP_CONFORMANCE_SCENARIO, and judges what the server saw.
//
// Every scenario initializes a session over Streamable HTTP and lists the tools; "tools_call"
// then calls add_numbers, "sse-retry" calls test_reconnection (whose answer arrives on a resumed
// stream). Exit status 0 when every step worked, 1 otherwise (the failure on standard error).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/aio/aio.hpp"
#include "base/mcp/mcp.hpp"

namespace {

aio::Awaitable<void> run_scenario(std::string url, std::string scenario) {
  auto transport = mcp::StreamableHttpTransport::open({.url = url});
  auto session =
      mcp::ClientSession::start(transport, {.client_info = {"vilmep-conformance-client", "1.0"}});
  std::exception_ptr failure;
  try {
    co_await session->initialize();
    co_await session->list_tools();
    if (scenario == "tools_call") {
      mcp::Json args = {{"a", 5}, {"b", 3}};
      mcp::Json result = co_await session->call_tool("add_numbers", args);
      std::printf("%s\n", result.dump().c_str());
    } else if (scenario == "sse-retry") {
      mcp::Json result = co_await session->call_tool("test_reconnection", mcp::Json::object());
      std::printf("%s\n", result.dump().c_str());
    }
  } catch (...) {
    aio::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  co_await session->close();
  co_await transport->close();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server-url>\n", argv[0]);
    return 2;
  }
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  try {
    aio::run(run_scenario(argv[argc - 1], scenario ? scenario : ""));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scenario failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
