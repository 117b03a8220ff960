/*
 * Fills the session record before registering it, so that the registered state already has its
 * project root and link manager. The destructor unregisters it while the store still exists.
 */
#include "tests/support/session_fixture.hpp"

#include <memory>

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::testing {

SessionFixture::SessionFixture(const std::filesystem::path& project_root,
                               TerminalAppInterface* app) {
  store.project.project_root = project_root;
  store.tui = app;
  store.mcp_link_manager = std::make_shared<MCPLinkManager>();
  init_state(store);
}

SessionFixture::~SessionFixture() {
  internal::clear_state_for_tests();
}

}  // namespace vilmep::testing
