// The file view tool in a temporary project: windows and footers, line ends, the failure texts,
// and paths that lead outside the project.
#include "vilmep/ai/tools/view_file.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/env.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

// "line <first>\n" ... "line <last>\n".
std::string numbered(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i)
    text += "line " + std::to_string(i) + "\n";
  return text;
}

std::string footer(int read, int start, int end, std::size_t unread_bytes) {
  return "\n\n[--- File content truncated ---]\nLines read: " + std::to_string(read) +
         " (from line " + std::to_string(start) + " to " + std::to_string(end) +
         ")\nRemaining bytes in file after line " + std::to_string(end) + ": " +
         std::to_string(unread_bytes) + " (not read)" +
         "\n\nCall view_file again with updated start_line and end_line parameters to read more "
         "of the file.";
}

class ViewFileTest : public ::testing::Test {
 protected:
  ViewFileTest() {
    write_file(project_ / "ten.txt", numbered(1, 10));
    write_file(project_ / "big.txt", numbered(1, 2500));
    write_file(project_ / "mixed.txt", "a\r\nb\rc\n\r\nd");
    write_file(project_ / "empty.txt", "");
    write_file(project_ / "bom.txt",
               "\xEF\xBB\xBF"
               "first\nsecond\n");
    write_file(project_ / "bad_later.txt", "ok\nfine\n\xFF\xFE\n");
    write_file(project_ / "blank_tail.txt", "a\nb  \n\n\t\nc\n");
    std::string euros;  // three-byte characters, some cut by the reader's 64 KiB reads
    for (int i = 0; i < 100000; ++i)
      euros += "\xE2\x82\xAC";
    write_file(project_ / "long.txt", "first\n" + euros + "\nlast\n");
    write_file(project_ / "long_bad.txt",
               "first\n" + euros.substr(0, 150000) + "\xFF" + euros.substr(150000) + "\nlast\n");
    // The CR ends the reader's first 64 KiB, the LF starts its second.
    write_file(project_ / "split_crlf.txt", "a\n" + std::string(65533, 'b') + "\r\nc");
    fs::create_directory(project_ / "sub");
    write_file(outside_ / "secret.txt", "secret\n");
    fs::create_symlink(outside_ / "secret.txt", project_ / "link_out.txt");
    fs::create_symlink(project_ / "ten.txt", project_ / "link_in.txt");
  }

  TempDir project_;
  TempDir outside_;
  SessionFixture session_{project_.path()};
};

TEST_F(ViewFileTest, AnswersWindowsFootersAndFailureTexts) {
  const std::string outside = (outside_ / "secret.txt").string();
  const struct {
    const char* what;
    json::Json arguments;
    std::string expected;
  } cases[] = {
      {"a short file with the defaults", {{"filepath", "ten.txt"}}, numbered(1, 10)},
      {"a long file with the defaults",
       {{"filepath", "big.txt"}},
       numbered(1, 2000).substr(0, numbered(1, 2000).size() - 1) +
           footer(2000, 1, 2000, numbered(2001, 2500).size())},
      {"end at the last line keeps the final line end",
       {{"filepath", "ten.txt"}, {"end_line", 10}},
       numbered(1, 10)},
      {"end one before the last line",
       {{"filepath", "ten.txt"}, {"end_line", 9}},
       "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9" +
           footer(9, 1, 9, numbered(10, 10).size())},
      {"a middle window",
       {{"filepath", "ten.txt"}, {"start_line", 4}, {"end_line", 5}},
       "line 4\nline 5" + footer(2, 4, 5, numbered(6, 10).size())},
      {"start 0 reads from line 1",
       {{"filepath", "ten.txt"}, {"start_line", 0}, {"end_line", 1}},
       "line 1" + footer(1, 1, 1, numbered(2, 10).size())},
      {"a negative start reads from line 1",
       {{"filepath", "ten.txt"}, {"start_line", -4}, {"end_line", 1}},
       "line 1" + footer(1, 1, 1, numbered(2, 10).size())},
      {"a window after the end", {{"filepath", "ten.txt"}, {"start_line", 50}}, ""},
      {"an empty file", {{"filepath", "empty.txt"}}, ""},
      {"CR LF and a lone CR read as LF", {{"filepath", "mixed.txt"}}, "a\nb\nc\n\nd"},
      {"the byte-order mark stays",
       {{"filepath", "bom.txt"}},
       "\xEF\xBB\xBF"
       "first\nsecond\n"},
      {"blank lines at the end of a cut window go",
       {{"filepath", "blank_tail.txt"}, {"end_line", 4}},
       "a\nb" + footer(4, 1, 4, std::string("c\n").size())},
      {"end below start names the adjusted values, the file is not opened",
       {{"filepath", "missing.txt"}, {"start_line", 5}, {"end_line", 3}},
       "ERROR: end_line (3) is less than start_line (5)."},
      {"a negative end becomes 0",
       {{"filepath", "ten.txt"}, {"end_line", -7}},
       "ERROR: end_line (0) is less than start_line (1)."},
      {"a long line after the window",
       {{"filepath", "long.txt"}, {"end_line", 1}},
       "first" + footer(1, 1, 1, 3 * 100000 + std::string("\nlast\n").size())},
      {"a CR LF cut by a read is one line end",
       {{"filepath", "split_crlf.txt"}, {"end_line", 1}},
       "a" + footer(1, 1, 1, 65533 + std::string("\r\nc").size())},
      {"a byte that is not UTF-8 deep in a long line after the window is not read",
       {{"filepath", "long_bad.txt"}, {"end_line", 1}},
       "first" + footer(1, 1, 1, 3 * 100000 + std::string("\xFF\nlast\n").size())},
      {"a byte that is not UTF-8 in the window",
       {{"filepath", "long_bad.txt"}, {"end_line", 2}},
       "Error getting file contents: line 2 is not valid UTF-8 text"},
      {"a missing file", {{"filepath", "missing.txt"}}, "File not found: missing.txt"},
      {"a missing folder on the way", {{"filepath", "nope/x.txt"}}, "File not found: nope/x.txt"},
      {"a folder", {{"filepath", "sub"}}, "Error getting file contents: sub: Is a directory"},
      {"bytes after the window that are not UTF-8 are not read",
       {{"filepath", "bad_later.txt"}, {"end_line", 1}},
       "ok" + footer(1, 1, 1, std::string("fine\n\xFF\xFE\n").size())},
      {"a window that reaches them",
       {{"filepath", "bad_later.txt"}, {"start_line", 2}},
       "Error getting file contents: line 3 is not valid UTF-8 text"},
      {"a link that stays inside the project", {{"filepath", "link_in.txt"}}, numbered(1, 10)},
      {"a link to a file outside the project",
       {{"filepath", "link_out.txt"}},
       "Error getting file contents: link_out.txt is outside the project root"},
      {"a path that climbs out",
       {{"filepath", "../" + (outside_.path().filename() / "secret.txt").string()}},
       "Error getting file contents: ../" + (outside_.path().filename() / "secret.txt").string() +
           " is outside the project root"},
      {"an absolute path outside",
       {{"filepath", outside}},
       "Error getting file contents: " + outside + " is outside the project root"},
      {"a start that is not a whole number",
       {{"filepath", "ten.txt"}, {"start_line", "two"}},
       "Error getting file contents: argument 'start_line' must be a whole number"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view_file(c.arguments), c.expected) << c.what;
  }
}

// An answer longer than the tool loop passes on is never built: the file streams past and the
// tool answers the tool loop's instruction itself.
TEST_F(ViewFileTest, AnswersOverTheOutputLimitAreNotBuilt) {
  const std::size_t limit = TOOL_OUTPUT_CHAR_LIMIT;
  std::string euros;
  for (std::size_t i = 0; i < limit; ++i)
    euros += "\xE2\x82\xAC";
  const std::string ideographic_space = "\xE3\x80\x80";
  write_file(project_ / "wide.txt", std::string(limit + 1, 'x') + "\nnext\n");
  write_file(project_ / "euros.txt", euros);
  write_file(project_ / "euros_over.txt", euros + "\xE2\x82\xAC");
  write_file(project_ / "blank_wide.txt",
             std::string(limit, 'y') + std::string(30000, ' ') + ideographic_space + "\nnext\n");
  // Reading stops once the answer is known to be over the limit: a byte that is not UTF-8
  // further on is never read.
  write_file(project_ / "wide_bad_later.txt", std::string(limit + 1, 'x') + "\n\xFF\n");
  {
    // 4 GiB of zeros that take no room, then a byte that is not UTF-8.
    const int fd = ::open((project_ / "sparse.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const off_t size = off_t{4} << 30;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ASSERT_EQ(::pwrite(fd, "\xFF", 1, size), 1);
    ::close(fd);
  }
  const std::string over = over_limit_text();
  const struct {
    const char* what;
    json::Json arguments;
    std::string expected;
  } cases[] = {
      {"a line longer than the limit", {{"filepath", "wide.txt"}}, over},
      {"a cut window longer than the limit", {{"filepath", "wide.txt"}, {"end_line", 1}}, over},
      {"the limit counts characters, not bytes", {{"filepath", "euros.txt"}}, euros},
      {"one character more", {{"filepath", "euros_over.txt"}}, over},
      {"blanks past the limit leave a cut window",
       {{"filepath", "blank_wide.txt"}, {"end_line", 1}},
       std::string(limit, 'y') + footer(1, 1, 1, std::string("next\n").size())},
      {"but not a whole one", {{"filepath", "blank_wide.txt"}}, over},
      {"what follows an answer over the limit is not read",
       {{"filepath", "wide_bad_later.txt"}},
       over},
      {"a sparse file far past the limit", {{"filepath", "sparse.bin"}}, over},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view_file(c.arguments), c.expected) << c.what;
  }
}

// Once the window's last line has ended and another has begun, nothing more is read: the footer
// gives the size of the rest, and what the rest holds (4 GiB of zeros, then a byte that is not
// UTF-8) is never looked at.
TEST_F(ViewFileTest, ReadingStopsOnceTheWindowIsComplete) {
  const std::string head = "one\ntwo\r\nthree\n";
  const off_t size = off_t{4} << 30;
  {
    files::UniqueFd fd(
        ::open((project_ / "huge.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::write(fd.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    ASSERT_EQ(::pwrite(fd.get(), "\xFF", 1, size), 1);
  }
  const auto rest = static_cast<std::size_t>(size + 1) - std::string("one\ntwo\r\n").size();
  EXPECT_EQ(view_file({{"filepath", "huge.txt"}, {"end_line", 2}}),
            "one\ntwo" + footer(2, 1, 2, rest));
  EXPECT_EQ(view_file({{"filepath", "huge.txt"}, {"start_line", 2}, {"end_line", 3}}),
            "two\nthree" + footer(2, 2, 3, rest - std::string("three\n").size()));
}

// A named pipe with no writer would block the read, and one with a writer could stream without
// end: what is not a regular file is refused as soon as it is opened.
TEST_F(ViewFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  ASSERT_EQ(::mkfifo((project_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(project_ / "pipe", project_ / "link_pipe");
  EXPECT_EQ(view_file({{"filepath", "pipe"}}),
            "Error getting file contents: pipe is a named pipe, not a regular file");
  EXPECT_EQ(view_file({{"filepath", "link_pipe"}}),
            "Error getting file contents: link_pipe is a named pipe, not a regular file");
}

// vilmep's own folder holds the MCP servers' settings with the user's tokens: never read, by any
// name or link that leads there. Control: the same file elsewhere reads.
TEST_F(ViewFileTest, VilmepsOwnFolderIsNeverRead) {
  const std::string servers = R"({"servers": {"db": {"env": {"DB_TOKEN": "MCP-SECRET"}}}})";
  write_file(project_ / ".vilmep/mcp.json", servers);
  write_file(project_ / "copy/mcp.json", servers);
  fs::create_symlink(".vilmep/mcp.json", project_ / "peek.json");
  fs::create_symlink(".vilmep", project_ / "own");
  for (const char* path : {".vilmep/mcp.json", "./.VILMEP/mcp.json", "peek.json", "own/mcp.json",
                           "sub/../.vilmep/mcp.json"}) {
    const std::string answer = view_file({{"filepath", path}});
    EXPECT_EQ(answer.find("MCP-SECRET"), std::string::npos) << path << ": " << answer;
    EXPECT_NE(answer.find("whose settings the file tools never read"), std::string::npos)
        << path << ": " << answer;
  }
  EXPECT_EQ(view_file({{"filepath", "copy/mcp.json"}}), servers);
}

// A stop request ends the read: its answer is dropped anyway.
TEST_F(ViewFileTest, AStopRequestEndsTheRead) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(view_file({{"filepath", "big.txt"}, {"end_line", 5}}, stop.get_token()),
            "Error getting file contents: the read was stopped");
}

// Where another descriptor of this process open on `path` stands (its read offset), found in
// /proc/self; none while no such descriptor is open.
std::optional<long long> reader_offset(const fs::path& path, int own_fd) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd == own_fd || fs::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long long pos = 0;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return std::nullopt;
}

// A file that grows while it is read: a writer keeps it ahead of the reader (growing it with a
// hole, which costs no disk) for as long as the reader follows. The read ends at the size the
// file had when opened, so the reader never gets far past it.
TEST_F(ViewFileTest, AFileThatGrowsIsReadOnlyAsFarAsItWasWhenOpened) {
  constexpr off_t kStep = off_t{8} << 20;
  const fs::path path = fs::canonical(project_.path()) / "growing.txt";
  std::string lines;
  for (int i = 0; i < 10; ++i)
    lines += "line\n";
  write_file(path, lines);
  fs::resize_file(path, std::uintmax_t{64} << 20);  // long enough to be seen while it is read
  const off_t size_at_start = off_t{64} << 20;
  std::atomic<bool> followed = false;
  std::atomic<bool> stop_writer = false;
  std::thread writer([&] {
    files::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    off_t size = size_at_start;
    while (!stop_writer && !followed) {
      const std::optional<long long> pos = reader_offset(path, fd.get());
      if (!pos) continue;
      if (*pos > size_at_start + 2 * kStep) followed = true;
      if (size - *pos < kStep) {
        size += kStep;
        ASSERT_EQ(::ftruncate(fd.get(), size), 0);
      }
    }
  });
  // A window past the file's end: only reading to the end finds that it holds nothing.
  const std::string answer = view_file({{"filepath", "growing.txt"}, {"start_line", 12}});
  const bool followed_before_answer = followed;
  stop_writer = true;
  writer.join();
  EXPECT_FALSE(followed_before_answer) << "the read followed the writer";
  EXPECT_EQ(answer, "") << answer.substr(0, 300);
}

TEST_F(ViewFileTest, LogsTheCallAsReceivedAndTheLinesRead) {
  LogCapture log;
  view_file({{"filepath", "ten.txt"}, {"start_line", -2}});
  view_file({{"filepath", "ten.txt"}, {"start_line", 50}});
  view_file({{"filepath", "missing.txt"}});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO [TOOL] view_file(ten.txt, -2, 2000)",
                             "INFO [TOOL] view_file : 10 lines read from 'ten.txt'",
                             "INFO [TOOL] view_file(ten.txt, 50, 2000)",
                             "INFO [TOOL] view_file : 0 lines read from 'ten.txt'",
                             "INFO [TOOL] view_file(missing.txt, 1, 2000)",
                             "INFO [TOOL] view_file : File not found: missing.txt",
                         }));
}

TEST_F(ViewFileTest, ArgumentErrorsReachTheCaller) {
  EXPECT_THROW(view_file(json::Json::object()), std::invalid_argument);
  EXPECT_THROW(view_file({{"filepath", "ten.txt"}, {"lines", 3}}), std::invalid_argument);
  EXPECT_THROW(view_file({{"filepath", 7}}), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::ai::tools
