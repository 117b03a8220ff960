/*
 * Turns captured log lines, recorded pauses and a second SQLite connection into things a DB test
 * can wait on and count. The options join the DB to the fixture: its log lines feed the queries,
 * and its back-off pauses go into a shared list instead of taking time.
 */
#include "tests/vilmep/db/db_test_support.hpp"

#include <algorithm>

#include "tests/support/eventually.hpp"

namespace db_test {

aio::Awaitable<void> no_wait() {
  co_return;
}

namespace {

// A logger of the running test's own, so that tests never see each other's lines.
std::string test_logger_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("dbtest.") + info->test_suite_name() + "." + info->name();
}

}  // namespace

DBFixture::DBFixture() : logger_name_(test_logger_name()), log_(logger_name_) {}

std::vector<std::string> DBFixture::log_at(const std::string& level) const {
  std::vector<std::string> out;
  // A line reads as level, one space, message: for "DEBUG", the line "DEBUG x" gives "x".
  for (const std::string& line : log_.lines())
    if (line.rfind(level + " ", 0) == 0) out.push_back(line.substr(level.size() + 1));
  return out;
}

std::size_t DBFixture::log_count(const std::string& level, const std::string& message) const {
  std::vector<std::string> at = log_at(level);
  return static_cast<std::size_t>(std::count(at.begin(), at.end(), message));
}

std::size_t DBFixture::log_count_prefix(const std::string& level, const std::string& prefix) const {
  std::vector<std::string> at = log_at(level);
  return static_cast<std::size_t>(std::count_if(
      at.begin(), at.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; }));
}

vilmep::DBOptions DBFixture::options() {
  vilmep::DBOptions o;
  o.logger = &logging::get_logger(logger_name_);
  // Captures a copy of the shared pointer, not the fixture, so the list lives as long as the seam
  // does.
  o.seams.sleep = [pauses = pauses_](std::chrono::duration<double> d) {
    pauses->push_back(d.count());
    return no_wait();
  };
  return o;
}

aio::Awaitable<std::unique_ptr<LockHolder>> LockHolder::hold(std::string path) {
  auto holder = std::make_unique<LockHolder>();
  holder->conn_ = co_await sqlite::Connection::open(path);
  co_await holder->conn_->execute("PRAGMA journal_mode=WAL;");
  // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write and block
  // nobody.
  co_await holder->conn_->execute("BEGIN IMMEDIATE;");
  co_return holder;
}

aio::Awaitable<void> LockHolder::release() {
  co_await conn_->rollback();
  co_await conn_->close();
}

aio::Awaitable<long long> count_rows(const std::string& path, const std::string& table) {
  auto conn = co_await sqlite::Connection::open(path);
  auto row = co_await conn->fetch_one("SELECT count(*) FROM " + table);
  co_await conn->close();
  // count(*) without GROUP BY gives one row even for an empty table.
  co_return (*row)[0].as_int();
}

aio::Awaitable<void> eventually(std::function<bool()> done) {
  const test_support::Wait often{.every = 1ms};
  EXPECT_TRUE(co_await test_support::co_eventually(std::move(done), often));
}

}  // namespace db_test
