#include "vilmep/command_handlers/services.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/session/state.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

TEST(Services, TheRealSetFillsEveryOperationAndTheRecordKeepsTheRealProvidersAndBrowser) {
  const Services services = real_services();
  const SessionStore store;
  EXPECT_EQ(store.providers, nullptr);  // the real providers
  EXPECT_TRUE(services.goal_sequencer.goal_pipeline);
  EXPECT_TRUE(services.goal_launch.goal_pipeline && services.goal_launch.chat_session);
  EXPECT_TRUE(services.commands.goal_pipeline && services.commands.index_bootstrap &&
              services.commands.codebase_digest);
  EXPECT_FALSE(store.url_opener);  // the user's browser
}

TEST(Services, TheSessionsRecordIsTheOneInUse) {
  testing::TempDir dir;
  {
    testing::SessionFixture session(dir.path());
    Services& connected = session.services();
    EXPECT_EQ(&get_services(), &connected);
    session.store.services = nullptr;
    try {
      get_services();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Session services have not been set.");
    }
  }
  EXPECT_THROW(get_services(), std::runtime_error);  // no session at all
}

// Empty command operations fall back to the real ones; set ones are used as they are.
TEST(Services, CommandOperationsFallBackToTheRealOnes) {
  testing::TempDir dir;
  testing::SessionFixture session(dir.path());
  session.services().commands = {};
  int bootstraps = 0;
  session.services().commands.index_bootstrap = [&bootstraps]() -> aio::Awaitable<void> {
    ++bootstraps;
    co_return;
  };
  const command_handlers::CommandServices in_use =
      command_handlers::command_services(session.services());
  EXPECT_TRUE(in_use.goal_pipeline && in_use.codebase_digest);
  aio::run(in_use.index_bootstrap());
  EXPECT_EQ(bootstraps, 1);
}

}  // namespace
}  // namespace vilmep
