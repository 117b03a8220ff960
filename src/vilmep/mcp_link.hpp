// The owner of the live MCP sessions of one session record.
//
// Construction does no input or output and needs no running event loop, so every session record
// makes one. The MCP client adds the session operations (get_session, close_server, aclose and
// the status queries) on top of these empty tables.
#pragma once

namespace vilmep {

class MCPLinkManager {
 public:
  MCPLinkManager() = default;
  MCPLinkManager(const MCPLinkManager&) = delete;
  MCPLinkManager& operator=(const MCPLinkManager&) = delete;

  // True from construction until the manager is closed.
  bool is_open() const noexcept { return open_; }

 private:
  bool open_ = true;
};

}  // namespace vilmep
