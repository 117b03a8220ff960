/*
 * Exercises the logger tree from a log call to the written line. A record has to pass the
 * effective level of the logger it was made on, then travels to the handlers there and on its
 * ancestors, where each handler applies its own level and filters before formatting and emitting
 * it. Most tests catch the lines in a MemoryHandler, and one writes to real files. Loggers are
 * shared by the whole process, so the fixture notes the ones a test takes and resets them
 * afterwards.
 */
#include "base/log/logging.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;

// Collects formatted lines in memory.
class MemoryHandler : public logging::Handler {
 public:
  std::vector<std::string> lines;

 protected:
  // Takes no lock of its own. In the concurrent test four threads log into one such handler, so
  // this relies on the Handler base calling emit for one record at a time.
  void emit(const std::string& line) override { lines.push_back(line); }
};

// True keeps the record. The search looks at the message alone, not at the formatted line with its
// time and level.
class OnlyContaining : public logging::Filter {
 public:
  explicit OnlyContaining(std::string s) : s_(std::move(s)) {}
  bool filter(const logging::Record& r) const override {
    return r.message.find(s_) != std::string::npos;
  }

 private:
  std::string s_;
};

// Each test uses its own branch of the logger tree and leaves it as it found it.
class Logging : public ::testing::Test {
 protected:
  // Removes the handlers and puts the level back to kNotSet, so that the logger inherits again.
  // Without this, a later test using the same name would start with this test's settings.
  void TearDown() override {
    for (auto* l : touched_) {
      l->clear_handlers();
      l->set_level(logging::kNotSet);
    }
  }
  // Tests have to take their loggers through this helper, since one fetched directly from
  // get_logger would not be reset by TearDown.
  logging::Logger& logger(const std::string& name) {
    auto& l = logging::get_logger(name);
    touched_.push_back(&l);
    return l;
  }
  // Pointers to loggers that the logging module owns. A name taken twice is listed twice, which
  // only repeats the reset.
  std::vector<logging::Logger*> touched_;
};

TEST_F(Logging, RecordsPropagateToAncestorsAndHonourEffectiveLevels) {
  auto& parent = logger("t1");
  auto& child = logger("t1.a.b");
  auto sink = std::make_shared<MemoryHandler>();
  sink->set_formatter(std::make_shared<logging::Formatter>("%(name)s %(levelname)s %(message)s"));
  parent.add_handler(sink);
  parent.set_level(logging::kInfo);

  // The child has no level of its own yet, so it takes the one set on "t1", two steps up its name.
  EXPECT_EQ(child.effective_level(), logging::kInfo);
  child.debug("dropped {}", 1);
  child.info("kept {}", 2);
  child.set_level(logging::kDebug);  // its own level wins over the parent's
  child.debug("now kept");
  // The second line reached the parent's handler although the parent's level is still INFO: only
  // the level of the logger that was called decides, not those of the ancestors passed on the way.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"t1.a.b INFO kept 2", "t1.a.b DEBUG now kept"}));
  EXPECT_EQ(&logging::get_logger("t1.a.b"), &child);
  EXPECT_EQ(&logging::get_logger("root"), &logging::get_logger(""));
}

TEST_F(Logging, HandlerLevelAndFiltersDropRecords) {
  auto& l = logger("t2");
  l.set_level(logging::kDebug);
  auto sink = std::make_shared<MemoryHandler>();
  sink->set_level(logging::kInfo);
  sink->add_filter(std::make_shared<OnlyContaining>("[X]"));
  l.add_handler(sink);
  // Each of the first two records fails just one check: this one has the marker but is below the
  // handler's level, and the next has the level but no marker.
  l.debug("[X] too low");
  l.info("no marker");
  l.warning("[X] kept");
  EXPECT_EQ(sink->lines, std::vector<std::string>{"[X] kept"});
  l.remove_handler(sink);
  l.error("[X] after removal");
  EXPECT_EQ(sink->lines.size(), 1u);
}

TEST_F(Logging, FormatterWritesTimeLevelMessageAndExceptionText) {
  auto& l = logger("t3");
  l.set_level(logging::kDebug);
  auto sink = std::make_shared<MemoryHandler>();
  sink->set_formatter(
      std::make_shared<logging::Formatter>("%(asctime)s [%(levelname)s] %(message)s", "%H:%M:%S"));
  l.add_handler(sink);
  l.log(51, "custom");
  try {
    throw std::runtime_error("disk full");
  } catch (...) {
    // Must be called inside the catch block: no exception is passed, so the handler text comes
    // from the one being handled.
    l.exception("saving failed {}%", 100);
  }
  // Two entries, although the second holds a line break: the exception's type and text belong to
  // the same record as its message.
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(sink->lines[0], std::regex(R"(\d\d:\d\d:\d\d \[Level 51\] custom)")))
      << sink->lines[0];
  EXPECT_TRUE(
      std::regex_match(sink->lines[1], std::regex(R"(\d\d:\d\d:\d\d \[ERROR\] saving failed 100%\n)"
                                                  R"(std::runtime_error: disk full)")))
      << sink->lines[1];
}

TEST_F(Logging, FileHandlerAppendsWholeLinesAndCreatesWithMode) {
  vilmep::testing::TempDir dir;
  std::string path = (dir / "a.log").string();
  // The file has content beforehand, so a handler that truncated on opening would lose "old".
  vilmep::testing::write_file(path, "old\n");
  auto& l = logger("t4");
  l.set_level(logging::kInfo);
  auto file = std::make_shared<logging::FileHandler>(path);
  l.add_handler(file);
  l.info("one");
  l.info("two");
  file->close();
  // Logging to a closed handler that is still attached drops the record and raises no error.
  l.info("after close");
  EXPECT_EQ(vilmep::testing::read_file(path), "old\none\ntwo\n");

  std::string fresh = (dir / "secret.log").string();
  // The file is created by the constructor, before anything is logged, and already has its mode by
  // then. A missing parent directory is not created but makes the constructor throw, as checked
  // last.
  logging::FileHandler private_file(fresh, 0600);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THROW(logging::FileHandler((dir / "missing" / "x.log").string()), std::system_error);
}

TEST_F(Logging, ConcurrentLoggingWhileHandlersComeAndGoKeepsLinesWhole) {
  auto& l = logger("t5");
  l.set_level(logging::kInfo);
  // Stays attached throughout and must see every record, 4 × 2000 = 8000, while the other thread
  // keeps changing the handler list the writers are going through.
  auto steady = std::make_shared<MemoryHandler>();
  l.add_handler(steady);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&l, t] {
      for (int i = 0; i < 2000; ++i)
        l.info("writer {} line {}", t, i);
    });
  }
  std::thread churn([&] {
    while (!stop) {
      auto extra = std::make_shared<MemoryHandler>();
      l.add_handler(extra);
      l.remove_handler(extra);
      // Gives the writers their turn: on a loaded machine a tight loop could starve them.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (auto& w : writers)
    w.join();
  // Set only after the writers are done, so handlers come and go during the whole of the writing.
  // The lines are read after both kinds of thread are joined, when nothing appends to them any
  // more.
  stop = true;
  churn.join();
  ASSERT_EQ(steady->lines.size(), 8000u);
  // The whole line has to match, so two messages run together or cut short would fail.
  const std::regex whole_line(R"(writer \d line \d+)");
  for (const auto& line : steady->lines) {
    ASSERT_TRUE(std::regex_match(line, whole_line)) << line;
  }
}

TEST(LevelName, NamesTheStandardLevels) {
  EXPECT_EQ(logging::level_name(logging::kWarning), "WARNING");
  EXPECT_EQ(logging::level_name(logging::kCritical), "CRITICAL");
  // A number without a name of its own falls back to "Level" and the number.
  EXPECT_EQ(logging::level_name(51), "Level 51");
}

}  // namespace
