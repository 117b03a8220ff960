// A GoogleTest fixture for code that talks to the service's backend: a session record with the
// recording terminal application, the backend stand-in behind the VILMEP_* settings, and a
// capture of every log record. At the end of each test it checks that no captured log line
// holds a secret: the client keys and every token the test registered with keep_secret().
//
//   class MyTest : public vilmep::testing::BackendTest {};
//   TEST_F(MyTest, X) {
//     sign_in(std::chrono::hours(1));                 // session holds tokens of "uid-1"
//     run(trigger_function("take_payment", {}, {.use_auth_token = true}));
//     EXPECT_EQ(standin().requests_for("take_payment").size(), 1u);
//   }
//
// Loop: run() drives one aio loop to the awaitable's end; tasks left in the session's
// background set are cancelled with the loop.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/standin_environment.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class BackendTest : public ::testing::Test {
 protected:
  static constexpr const char* kUserId = "uid-1";
  static constexpr const char* kEmail = "ann@example.com";

  BackendTest() : session_(dir_.path(), &app_) {
    keep_secret(StandinEnvironment::kAuthKey);
    keep_secret(StandinEnvironment::kApiKey);
    keep_secret(kRefreshToken);
    standin().add_account({kUserId, kEmail, "pw-secret-1", kRefreshToken});
  }

  void TearDown() override {
    const std::vector<std::string> lines = log_.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (std::size_t k = 0; k < secrets_.size(); ++k) {
        EXPECT_EQ(lines[i].find(secrets_[k]), std::string::npos)
            << "log line " << i << " holds secret number " << k;
      }
    }
  }

  test_support::BackendStandin& standin() { return backend_.standin(); }
  SessionStore& session() { return session_.store; }

  template <class T>
  T run(aio::Awaitable<T> body) {
    return aio::run(std::move(body));
  }

  // Registers a text that no log line may hold; answers it.
  std::string keep_secret(std::string secret) {
    secrets_.push_back(secret);
    return secret;
  }

  // An ID token of kUserId from the stand-in that expires `ttl` from now.
  std::string id_token(std::chrono::seconds ttl) {
    const auto expires = static_cast<std::int64_t>(std::time(nullptr)) + ttl.count();
    return keep_secret(standin().issue_id_token(kUserId, expires));
  }

  // Signs the session in as kUserId with an ID token that expires `ttl` from now.
  void sign_in(std::chrono::seconds ttl) {
    AuthState& auth = session().auth;
    auth.firebase_id_token = id_token(ttl);
    auth.firebase_refresh_token = kRefreshToken;
    auth.user_id = kUserId;
    auth.user_email = kEmail;
  }

  // Runs `attempt` again until one run begins and ends within one second of the clock, so that
  // checks counting whole seconds do not straddle a tick however slow the machine is; false when
  // none of 100 runs did. Each run must set up what it checks afresh.
  template <class Attempt>
  static bool within_one_second(Attempt&& attempt) {
    for (int run = 0; run < 100; ++run) {
      const std::time_t began = std::time(nullptr);
      attempt();
      if (std::time(nullptr) == began) return true;
    }
    return false;
  }

  static constexpr const char* kRefreshToken = "refresh-token-secret-1";

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
  StandinEnvironment backend_;
  LogCapture log_;
  std::vector<std::string> secrets_;
};

// Waits for every task in the session's background set (the analytics sends, for instance).
inline aio::Awaitable<void> drain_background_tasks() {
  while (!get_state().background_tasks.empty()) {
    co_await aio::wait_all(get_state().background_tasks.tasks(), std::chrono::seconds(10));
    co_await aio::yield_now();  // done-callbacks run from the loop
  }
}

// Awaits `body`, then every background task it left, and answers what `body` answered.
template <class T>
aio::Awaitable<T> then_drain(aio::Awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    co_await drain_background_tasks();
  } else {
    T result = co_await std::move(body);
    co_await drain_background_tasks();
    co_return result;
  }
}

}  // namespace vilmep::testing
