#include "vilmep/session/session_store.hpp"

#include "vilmep/mcp/mcp_link.hpp"

namespace vilmep {

std::shared_ptr<MCPLinkManager> new_mcp_link_manager() {
  return std::make_shared<MCPLinkManager>();
}

}  // namespace vilmep
