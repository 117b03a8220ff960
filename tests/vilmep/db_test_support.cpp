#include "tests/vilmep/db_test_support.hpp"

namespace db_test {

aio::Awaitable<void> no_wait() {
  co_return;
}

DBFixture::DBFixture() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  logger_ =
      &logging::get_logger(std::string("dbtest.") + info->test_suite_name() + "." + info->name());
  logger_->set_level(logging::kDebug);
  logger_->add_handler(capture_);
}

DBFixture::~DBFixture() {
  logger_->clear_handlers();
}

vilmep::DBOptions DBFixture::options() {
  vilmep::DBOptions o;
  o.logger = logger_;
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
  co_return (*row)[0].as_int();
}

aio::Awaitable<void> eventually(std::function<bool()> done) {
  for (int i = 0; i < 5000 && !done(); ++i)
    co_await aio::sleep(1ms);
  EXPECT_TRUE(done()) << "condition not reached in time";
}

}  // namespace db_test
