// TerminalApp: the MCP operations, handed to the application's MCP component, and what that
// component needs of the screen.
#include <cstdio>
#include <string>

#include "vilmep/app/terminal_app.hpp"

namespace vilmep {

namespace {

std::string hex_of(const std::optional<tui::Color>& color) {
  if (!color || color->kind() != tui::Color::Kind::kRgb) return "#2f2f2f";
  tui::Rgb c = color->rgb_value();
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

}  // namespace

aio::Awaitable<McpApprovalAnswer> TerminalApp::request_mcp_tool_approval(
    std::string invocation_details) {
  co_return co_await mcp_->request_mcp_tool_approval(std::move(invocation_details));
}

aio::Awaitable<std::shared_ptr<SafeSession>> TerminalApp::acquire_mcp_session(
    std::string server_name) {
  co_return co_await mcp_->acquire_mcp_session(std::move(server_name));
}

aio::Awaitable<void> TerminalApp::ensure_mcp_bridge_ready() {
  co_await mcp_->ensure_mcp_bridge_ready();
}

aio::Awaitable<std::vector<std::string>> TerminalApp::reload_mcp_configuration() {
  co_return co_await mcp_->reload_mcp_configuration();
}

bool TerminalApp::stop_mcp_discovery() {
  return mcp_->stop_discoveries();
}

aio::Task<> TerminalApp::start_mcp_configuration_load() {
  mcp_->start_configuration_load();
  return session_store.tasks.current_mcp_settings_task;
}

aio::Awaitable<void> TerminalApp::close_mcp(Seconds timeout) {
  co_await mcp_->aclose(timeout);
}

bool TerminalApp::can_restore_widgets() const {
  return !ui_.exit_requested();
}

double TerminalApp::input_opacity() const {
  return ui_.input().opacity();
}

std::string TerminalApp::input_background() const {
  return hex_of(ui_.input().background());
}

void TerminalApp::set_input_look(bool disabled, double opacity, std::string background) {
  tui::TextArea& area = ui_.input();
  area.set_disabled(disabled);
  area.set_opacity(opacity);
  area.set_background(tui::Color::from_hex(background));
  if (!disabled) area.focus();
}

}  // namespace vilmep
