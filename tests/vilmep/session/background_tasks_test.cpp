#include "vilmep/session/background_tasks.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

using testing::SessionFixture;
using testing::TempDir;

class BackgroundTask : public ::testing::Test {
 protected:
  TempDir dir_;
  SessionFixture session_{dir_.path()};
};

aio::Awaitable<int> answer_after_yield(int v) {
  co_await aio::yield_now();
  co_return v;
}

aio::Awaitable<void> failing_body() {
  co_await aio::yield_now();
  throw std::runtime_error("disk full");
}

TEST_F(BackgroundTask, BackgroundTaskStartsWithoutRunningAndLogsFailures) {
  testing::LogCapture log("vilmep.utils");
  aio::run([]() -> aio::Awaitable<void> {
    aio::Task<int> task = background_task(answer_after_yield(7), "answer");
    EXPECT_FALSE(task.done());
    EXPECT_EQ(task.name(), "answer");
    const int answer = co_await task;
    EXPECT_EQ(answer, 7);
    std::vector<aio::AnyTask> failing{background_task(failing_body(), "doomed")};
    co_await aio::wait_all(failing);
    co_await aio::yield_now();  // done-callbacks run from the loop
  }());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR Background task doomed failed: disk full"});
}

}  // namespace
}  // namespace vilmep
