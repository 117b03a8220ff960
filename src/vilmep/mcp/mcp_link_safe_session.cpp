// The safe session wrapper: each operation runs once, and every failure becomes a fixed
// MCPServerError; a lost connection first has the manager discard the session.
#include <cstdint>
#include <string>

#include "base/mcp/session.hpp"

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/mcp/mcp_link_internal.hpp"

namespace vilmep {

SafeSession::SafeSession(std::string server_name, std::shared_ptr<mcp::ClientSession> session,
                         std::weak_ptr<MCPLinkManager::Impl> manager,
                         std::chrono::milliseconds list_timeout, mcp::ListingLimits listing_limits,
                         std::shared_ptr<mcp::ListingPool> listing_pool)
    : server_name_(std::move(server_name)),
      session_(std::move(session)),
      manager_(std::move(manager)),
      list_timeout_(list_timeout),
      listing_limits_(listing_limits),
      listing_pool_(std::move(listing_pool)) {}

namespace {

// The name under which a session's kept listing is counted in the pool: the session's own.
std::string pool_holder(const SafeSession* session) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(session));
}

}  // namespace

SafeSession::~SafeSession() {
  if (listing_pool_) listing_pool_->release(pool_holder(this));
}

std::shared_ptr<mcp::ListingBudget> SafeSession::tool_listing_budget() const {
  if (!listing_pool_) return std::make_shared<mcp::ListingBudget>("tools/list", listing_limits_);
  return std::make_shared<mcp::ListingBudget>("tools/list", listing_limits_, listing_pool_,
                                              pool_holder(this));
}

aio::Awaitable<Json> SafeSession::list_tools(std::optional<std::string> cursor) {
  mcp::RequestOptions options{.timeout = list_timeout_};
  return call(session_->list_tools(std::move(cursor), options));
}

aio::Awaitable<Json> SafeSession::call_tool(std::string name, Json arguments) {
  return call(session_->call_tool(std::move(name), std::move(arguments)));
}

aio::Awaitable<Json> SafeSession::list_resources(std::optional<std::string> cursor) {
  return call(session_->list_resources(std::move(cursor)));
}

aio::Awaitable<Json> SafeSession::read_resource(std::string uri) {
  return call(session_->read_resource(std::move(uri)));
}

aio::Awaitable<Json> SafeSession::call(aio::Awaitable<Json> operation) {
  std::exception_ptr failure;
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    aio::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  std::exception_ptr underlying = MCPLinkManager::failure_details(failure).error;
  if (MCPLinkManager::is_retryable(underlying)) {
    if (auto manager = manager_.lock()) co_await manager->discard_session(server_name_, this);
  }
  throw MCPLinkManager::safe_failure(server_name_, underlying, MCPLinkManager::Phase::kOperation);
}

}  // namespace vilmep
