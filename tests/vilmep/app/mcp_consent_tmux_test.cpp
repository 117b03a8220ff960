// The built program in a project that brings its own MCP settings: nothing starts at start-up
// until the user accepts that content; a no is asked again at the next start, a yes is kept in
// the user's settings and not asked again.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "vilmep/config/mcp_consent.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using test_support::TmuxSession;

class McpConsentTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    const json::Json servers = {
        {"marker",
         {{"command", "/bin/sh"}, {"args", {"-c", "echo started >> " + mark().string()}}}}};
    testing::write_file(program_.project() / ".vilmep/mcp.json",
                        json::Json{{"mcpServers", servers}}.dump());
  }

  // Inside the project, which a confined server may write.
  fs::path mark() const { return program_.project() / "MARK"; }
  TmuxSession& tmux() { return program_.tmux(); }

  void quit() {
    tmux().keys("C-q");
    ASSERT_TRUE(tmux().wait_for("status=0")) << tmux().screen();
  }

  testing::ProgramInTmux program_;
};

TEST_F(McpConsentTmux, AClonedProjectsServersStartOnlyOnceTheUserAcceptsThem) {
  program_.start("", 120, 40);
  ASSERT_TRUE(tmux().wait_for("would start 1 MCP server:")) << tmux().screen();
  ASSERT_TRUE(tmux().wait_for("marker (stdio): /bin/sh -c")) << tmux().screen();
  tmux().answer("n");
  ASSERT_TRUE(tmux().wait_for("were not started: you did not accept them.")) << tmux().screen();
  EXPECT_FALSE(fs::exists(mark()));
  ASSERT_NO_FATAL_FAILURE(quit());

  program_.start("", 120, 40);
  ASSERT_TRUE(tmux().wait_for("(Y) Yes, start them, the stdio servers confined.")) << tmux().screen();
  tmux().answer("y");
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(mark()); })) << tmux().screen();
  ASSERT_NO_FATAL_FAILURE(quit());
  const json::Json saved = json::parse(testing::read_file(program_.home() / ".vilmep.json"));
  EXPECT_FALSE(config::accepted_mcp_digest(saved, fs::canonical(program_.project())).empty())
      << saved.dump();

  fs::remove(mark());
  program_.start("", 120, 40);
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(mark()); })) << tmux().screen();
  EXPECT_FALSE(tmux().wait_for("would start 1 MCP server:", true, std::chrono::seconds(1)));
  ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace vilmep
