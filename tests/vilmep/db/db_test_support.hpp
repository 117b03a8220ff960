// Shared pieces of the DB tests: a fixture with a temporary folder and a captured logger, access
// to the object's internals, a second connection that holds the write lock, and seams that make
// lock retries fast.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/db/db_core.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {

class DBTestAccess {
 public:
  static db_internal::Core& core(DB& db) { return *db.core_; }
  static std::shared_ptr<db_internal::Core> shared(DB& db) { return db.core_; }
};

}  // namespace vilmep

namespace db_test {

using namespace std::chrono_literals;

aio::Awaitable<void> no_wait();

// A test of the DB object: a temporary folder, a logger of its own at DEBUG whose records are
// kept, and options that route the object's lines there and make back-off pauses instant.
class DBFixture : public ::testing::Test {
 protected:
  DBFixture();

  // Options for a DB under test: the captured logger and instant, recorded pauses.
  vilmep::DBOptions options();
  // The path of `name` in the test's folder.
  std::string file(std::string_view name) const { return (dir_ / name).string(); }
  std::string db_file() const { return file("index.sqlite"); }

  // The messages logged at `level` ("DEBUG", "WARNING", ...), in order.
  std::vector<std::string> log_at(const std::string& level) const;
  // How many lines are exactly `level` `message`.
  std::size_t log_count(const std::string& level, const std::string& message) const;
  // How many lines at `level` begin with `prefix`.
  std::size_t log_count_prefix(const std::string& level, const std::string& prefix) const;

  vilmep::testing::TempDir dir_;
  std::string logger_name_;
  vilmep::testing::LogCapture log_;
  std::shared_ptr<std::vector<double>> pauses_ = std::make_shared<std::vector<double>>();
};

// Runs a coroutine test body on a fresh loop.
template <class F>
void run_test(F body) {
  aio::run(body(), 5000ms);
}

// A second connection to `path` that holds the write lock ("BEGIN IMMEDIATE;") until release().
class LockHolder {
 public:
  static aio::Awaitable<std::unique_ptr<LockHolder>> hold(std::string path);
  aio::Awaitable<void> release();

 private:
  std::unique_ptr<sqlite::Connection> conn_;
};

// The rows of `table` counted on a separate connection.
aio::Awaitable<long long> count_rows(const std::string& path, const std::string& table);

// Awaits `aw` (an awaitable or a task) and answers the text of the `E` it throws ("<no error>"
// when it throws none, and "<other: ...>" for another error).
template <class E, class A>
aio::Awaitable<std::string> error_text(A aw) {
  try {
    co_await std::move(aw);
  } catch (const E& e) {
    co_return std::string(e.what());
  } catch (const std::exception& e) {
    co_return "<other: " + std::string(e.what()) + ">";
  }
  co_return "<no error>";
}

// Waits on the loop until `done()` answers true (checking every millisecond); a failure when it
// never does.
aio::Awaitable<void> eventually(std::function<bool()> done);

}  // namespace db_test
