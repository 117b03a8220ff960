// The chat tests' fixture: a session record in a temporary project with the recording terminal
// application and a capture of the root logger, and a runner that also waits for the background
// tasks the code under test started (the /save write, the /load read).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"

#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep::testing {

inline json::Json message(std::string role, std::string content) {
  return json::Json{{"role", std::move(role)}, {"content", std::move(content)}};
}

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() : session_(dir_.path(), &app_) {}

  ChatState& chat() { return session_.store.chat; }
  std::filesystem::path hidden(const std::string& name) const { return dir_ / ".vilmep" / name; }

  // Runs `body` on a loop, then every background task it left.
  template <class T>
  T run(aio::Awaitable<T> body) {
    return aio::run(then_drain(std::move(body)));
  }
  // Runs a synchronous step on a loop (background tasks need one), then its background tasks.
  template <class F>
  void run_sync(F step) {
    run(sync_body(std::move(step)));
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  LogCapture log_;

 private:
  template <class F>
  static aio::Awaitable<void> sync_body(F step) {
    step();
    co_return;
  }
};

}  // namespace vilmep::testing
