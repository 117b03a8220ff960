/*
 * Checks that each usage record is appended to a file as one JSON line, using real files in a
 * temporary folder. Each test passes a path and metrics through append(), which runs the coroutine
 * to its end, and then reads back the file, the returned reason or the captured log. Bad metrics
 * raise an exception, while a file that cannot be written is logged and answered with a reason.
 * The last test lets two processes write to one file at once.
 */
#include "vilmep/billing/usage_ledger.hpp"

#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/aio/aio.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

class UsageLedger : public ::testing::Test {
 protected:
  // Why the record was not written, or none.
  static std::optional<std::string> append(const std::string& path, UsageMetrics m) {
    // Blocks until the write has ended, so a test may read the file straight afterwards; an
    // exception from the coroutine comes out here.
    return aio::run(usage_ledger(path, std::move(m)));
  }
  std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    // getline drops the line breaks and also returns a last line that lacks one, which is why
    // LineFormat checks the final break separately.
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  testing::LogCapture log_;
};

// The line after its time stamp, which the regex checks.
std::string body_of(const std::string& line) {
  static const std::regex kStamp(R"(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)");
  EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
  // The stamp holds no comma, so the first comma is the one that ends the timestamp member.
  return line.substr(line.find(',') + 1);
}

TEST_F(UsageLedger, LineFormat) {
  struct Case {
    UsageMetrics metrics;
    std::string body;
  };
  // Null and empty text count as 0, true as 1, and numeric text is converted. Token counts are cut
  // toward zero: 12.9 gives 12 and -3.7 gives -3. Cost and time are rounded to two decimals on the
  // exact binary value: 0.125 is a true tie and goes to the even 0.12, while 2.675 is stored
  // slightly below the tie and gives 2.67.
  const Case cases[] = {
      {{nullptr, 0, nullptr, false},
       R"("input_tokens":0,"output_tokens":0,"cost":0.0,"dev_time":0.0})"},
      {{1200, 300, 0.125, 3},
       R"("input_tokens":1200,"output_tokens":300,"cost":0.12,"dev_time":3.0})"},
      {{12.9, true, 0.135, 2.675},
       R"("input_tokens":12,"output_tokens":1,"cost":0.14,"dev_time":2.67})"},
      {{"42", "", "1.5", ""}, R"("input_tokens":42,"output_tokens":0,"cost":1.5,"dev_time":0.0})"},
      {{-3.7, 0, 1e16, 19.99},
       R"("input_tokens":-3,"output_tokens":0,"cost":1e+16,"dev_time":19.99})"},
  };
  const fs::path path = dir_ / "usage.jsonl";
  for (const auto& c : cases)
    append(path.string(), c.metrics);
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(body_of(lines[i]), cases[i].body);
  // The closing line break is what makes the next record start on its own line.
  EXPECT_TRUE(read_file(path).ends_with("}\n"));
}

TEST_F(UsageLedger, NonNumericValueFailsBeforeAnyFileIsTouched) {
  const fs::path path = dir_ / "sub" / "usage.jsonl";
  EXPECT_THROW(append(path.string(), {"many", 0, 0, 0}), std::invalid_argument);
  EXPECT_THROW(append(path.string(), {0, 0, "cheap", 0}), std::invalid_argument);
  // The folder would have been created on the way to the file, so its absence shows that the
  // metrics are converted first.
  EXPECT_FALSE(fs::exists(dir_ / "sub"));
}

TEST_F(UsageLedger, ExpandsThePathCreatesFoldersAndKeepsExistingContent) {
  ScopedEnv env;
  env.set("HOME", dir_.path().string());
  env.set("LEDGER_DIR", "stats");
  env.unset("VILMEP_UNSET_VARIABLE");
  // The tilde, $NAME and ${NAME} are all expanded, giving a/stats/stats.jsonl under the temporary
  // folder, and both missing folders are created.
  append("~/a/$LEDGER_DIR/${LEDGER_DIR}.jsonl", {1, 2, 0.5, 1});
  const fs::path expanded = dir_ / "a" / "stats" / "stats.jsonl";
  ASSERT_TRUE(fs::exists(expanded));

  // A variable that is not set stays in the file name as written.
  append((dir_ / "$VILMEP_UNSET_VARIABLE.jsonl").string(), {1, 1, 1, 1});
  EXPECT_TRUE(fs::exists(dir_ / "$VILMEP_UNSET_VARIABLE.jsonl"));

  const fs::path existing = dir_ / "existing.jsonl";
  write_file(existing, "earlier line without a line break");
  append(existing.string(), {5, 6, 7, 8});
  const std::string text = read_file(existing);
  // No line break is added before the record, so it joins an unfinished earlier line.
  EXPECT_TRUE(text.starts_with("earlier line without a line break{\"timestamp\":")) << text;
}

TEST_F(UsageLedger, UnwritableTargetIsLoggedAndAnsweredNotRaised) {
  fs::create_directories(dir_ / "usage.jsonl");  // a folder where the file should be
  EXPECT_EQ(append((dir_ / "usage.jsonl").string(), {1, 1, 1, 1}),
            (dir_ / "usage.jsonl").string() + ": Is a directory");
  auto lines = log_.lines();
  // Three write methods are tried in turn with a DEBUG line each, followed by two ERROR lines.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("DEBUG usage file write method _write_with_fcntl failed: "));
  EXPECT_TRUE(lines[1].starts_with("DEBUG usage file write method _write_with_msvcrt failed: "));
  EXPECT_TRUE(lines[2].starts_with("DEBUG usage file write method _write_with_os_open failed: "));
  EXPECT_EQ(lines[3],
            "ERROR All write methods failed for usage file " + (dir_ / "usage.jsonl").string());
  EXPECT_TRUE(lines[4].starts_with("ERROR Failed to append usage metrics to ")) << lines[4];

  log_.clear();
  write_file(dir_ / "blocker", "a file where a folder should be");
  // The parent is a file, so the folder cannot be made; the first line logged is already the final
  // error, with no write method tried before it.
  EXPECT_NE(append((dir_ / "blocker" / "usage.jsonl").string(), {1, 1, 1, 1}), std::nullopt);
  lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("ERROR Failed to append usage metrics to " +
                                   (dir_ / "blocker" / "usage.jsonl").string()))
      << lines[0];
}

// A named pipe in the file's place (with no reader, or with one) is never waited on: each
// writer refuses it at once as no regular file, and the end of the run is not held up.
TEST_F(UsageLedger, ANamedPipeIsRefusedWithoutWaiting) {
  const fs::path pipe = dir_ / "usage.jsonl";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader);
    log_.clear();
    // O_NONBLOCK lets the read end open at once with no writer present. While it is held, opening
    // the pipe for writing can succeed, so the refusal must come from the file type; that wording
    // is checked only in this case.
    const int fd = reader ? ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    EXPECT_NE(append(pipe.string(), {1, 1, 1, 1}), std::nullopt);
    if (fd >= 0) ::close(fd);
    const std::vector<std::string> lines = log_.lines();
    ASSERT_EQ(lines.size(), 5u);
    if (reader) {
      EXPECT_TRUE(lines[0].ends_with(pipe.string() + " is not a regular file")) << lines[0];
    }
    EXPECT_EQ(lines[3], "ERROR All write methods failed for usage file " + pipe.string());
  }
}

TEST_F(UsageLedger, TwoProcessesAppendingAtOnceLeaveWholeLines) {
  const fs::path path = dir_ / "shared.jsonl";
  constexpr int kLinesEach = 200;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    // The child leaves through _exit, so it neither goes on with the test nor runs the destructors
    // and exit handlers it shares with the parent.
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kLinesEach; ++i) {
        // The child's number is stored as input_tokens, which later tells whose line it is.
        aio::run(usage_ledger(path.string(), {c, i, 0.01 * i, 1}));
      }
      ::_exit(0);
    }
  }
  // Both children must have ended normally before the file is read, or lines could still be
  // missing.
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u * kLinesEach);
  int per_child[2] = {0, 0};
  for (const auto& line : lines) {
    // Text mixed from two records would not parse, so this catches torn lines that the count of
    // 400 could miss.
    const json::Json record = json::parse(line);
    ++per_child[record.at("input_tokens").get<int>()];
  }
  EXPECT_EQ(per_child[0], kLinesEach);
  EXPECT_EQ(per_child[1], kLinesEach);
}

}  // namespace
}  // namespace vilmep
