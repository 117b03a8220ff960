// Asio operations awaited from tasks: results come back as tuples and cancellation reaches them.
#include "base/aio/asio_bridge.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

TEST(AsioBridge, ReadsWhatTheOtherEndWrites) {
  aio::run([]() -> aio::Awaitable<void> {
    auto& ctx = aio::current_loop().context();
    // The two sockets become each other's ends within this process, so the test needs no server,
    // address or file on disk.
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    // async_write completes once the whole buffer is sent, and a failure comes back as the first
    // tuple element instead of an exception. The temporary string lives to the end of the full
    // expression, thus across the suspension, so the buffer stays valid.
    auto [wec, written] =
        co_await asio::async_write(a, asio::buffer(std::string("ping")), aio::use_aio);
    EXPECT_FALSE(wec);
    EXPECT_EQ(written, 4u);
    char buf[16];
    auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), aio::use_aio);
    EXPECT_FALSE(ec);
    // The read puts no terminator after its bytes, so the string is built from n.
    EXPECT_EQ(std::string(buf, n), "ping");
  }());
}

TEST(AsioBridge, CancelReachesAPendingReadAndTheSocketStaysUsable) {
  aio::run([]() -> aio::Awaitable<void> {
    auto& ctx = aio::current_loop().context();
    Socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    char buf[16];
    // Socket and buffer are parameters because the coroutine frame keeps those; the closure object
    // is gone once this statement ends, and captures would go with it.
    auto reader = aio::spawn([](Socket& s, char* buf) -> aio::Awaitable<void> {
      (void)co_await s.async_read_some(asio::buffer(buf, 16), aio::use_aio);
    }(b, buf));
    // Lets the reader start and suspend in its read; with nothing written yet, that read is still
    // pending when the cancel arrives.
    co_await aio::sleep(5ms);
    reader.cancel();
    EXPECT_THROW(co_await reader, aio::Cancelled);
    // A read left over from the cancelled task could take these bytes before the new one does.
    auto [wec, written] =
        co_await asio::async_write(a, asio::buffer(std::string("again")), aio::use_aio);
    EXPECT_FALSE(wec);
    EXPECT_EQ(written, 5u);
    auto [ec, n] = co_await b.async_read_some(asio::buffer(buf), aio::use_aio);
    EXPECT_EQ(std::string(buf, n), "again");
  }());
}

TEST(AsioBridge, TimerWaitWithAnErrorCodeResult) {
  aio::run([]() -> aio::Awaitable<void> {
    asio::steady_timer t(aio::current_loop().context(), 1ms);
    auto [ec] = co_await t.async_wait(aio::use_aio);
    EXPECT_FALSE(ec);
  }());
}

TEST(AsioBridge, AnInitiationThatThrowsLeavesTheTaskSafeToCancel) {
  aio::run([]() -> aio::Awaitable<void> {
    std::string seen;
    auto task = aio::spawn([](std::string& seen) -> aio::Awaitable<void> {
      // Throws in place of starting anything, so no completion handler will ever be called for
      // this wait.
      auto refuse = [](auto&&) { throw std::runtime_error("cannot start"); };
      try {
        co_await asio::async_initiate<const aio::UseAio, void(boost::system::error_code)>(
            refuse, aio::use_aio);
      } catch (const std::runtime_error& e) {
        seen = e.what();
      }
      // The request takes effect at the yield below, so the append after it does not run and seen
      // stays "cannot start".
      aio::current_task().cancel();  // must not reach the operation that never started
      co_await aio::yield_now();
      seen += ", not cancelled";
    }(seen));
    EXPECT_THROW(co_await task, aio::Cancelled);
    EXPECT_EQ(seen, "cannot start");
  }());
}

}  // namespace
