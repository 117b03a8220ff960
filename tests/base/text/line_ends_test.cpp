// An edit made on a file's text with LF line ends goes back with the file's own ends: untouched
// and changed lines keep theirs, added lines take the file's most common one, a missing last end
// stays missing.
#include "base/text/line_ends.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/newlines.hpp"

namespace {

struct LineEndsCase {
  std::string what;
  std::string original;
  std::string edited;  // as the edit tools make it: LF ends (or any, from a model)
  std::string out;
};

TEST(TextLineEnds, AnEditKeepsTheFilesLineEnds) {
  const std::vector<LineEndsCase> cases = {
      {"an LF file is left as edited", "a\nb\n", "a\nB\nc\n", "a\nB\nc\n"},
      {"CR LF in an edit of an LF file becomes LF", "a\nb\n", "a\r\nb\r\n", "a\nb\n"},
      {"a CR LF file stays CR LF", "a\r\nb\r\nc\r\n", "a\nB\nc\n", "a\r\nB\r\nc\r\n"},
      {"lines added to a CR LF file", "a\r\nb\r\n", "a\nnew 1\nnew 2\nb\n",
       "a\r\nnew 1\r\nnew 2\r\nb\r\n"},
      {"lines removed from a CR LF file", "a\r\nb\r\nc\r\n", "a\nc\n", "a\r\nc\r\n"},
      {"a missing last end stays missing", "a\r\nb", "a\nB", "a\r\nB"},
      {"a line added after an unended last line takes the common end", "a\r\nb", "a\nb\nc",
       "a\r\nb\r\nc"},
      {"a lone CR file stays lone CR", "a\rb\r", "a\nB\n", "a\rB\r"},
      {"a CR LF edit of a CR LF file", "a\r\nb\r\n", "a\r\nB\r\n", "a\r\nB\r\n"},
      {"mixed: a changed line keeps the end of the line it replaced", "a\r\nb\nc\r\nd\r\n",
       "a\nB\nc\nd\n", "a\r\nB\nc\r\nd\r\n"},
      {"mixed: untouched lines keep theirs, added ones take the common end",
       "one\r\ntwo\nthree\r\nfour\r\n", "one\ntwo\nTHREE\nfour\nfive\n",
       "one\r\ntwo\nTHREE\r\nfour\r\nfive\r\n"},
      {"mixed: LF wins a tie", "a\r\nb\n", "a\nb\nc\n", "a\r\nb\nc\n"},
      {"mixed: a line inserted between kept lines", "head\r\nx\ny\r\nz\nw\r\ntail\r\n",
       "head\nx\nnew\ny\nz\nw\ntail\n", "head\r\nx\nnew\r\ny\r\nz\nw\r\ntail\r\n"},
      {"mixed: equal lines in the middle are matched", "a\r\nkeep\nb\r\nc\r\n", "A\nkeep\nB\nc\n",
       "A\r\nkeep\nB\r\nc\r\n"},
      {"an empty original", "", "a\nb\n", "a\nb\n"},
      {"emptied", "a\r\nb\r\n", "", ""},
  };
  for (const LineEndsCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::with_line_ends_of(c.original, c.edited), c.out);
    // The file read back as text is the edit.
    EXPECT_EQ(text::translate_newlines(c.out), text::translate_newlines(c.edited));
  }
}

// A large CR LF file patched in one line differs from it in that line alone.
TEST(TextLineEnds, AOneLineChangeOfALargeFileIsOneLine) {
  std::string original;
  std::string edited;
  for (int i = 0; i < 20000; ++i) {
    const std::string line = "line " + std::to_string(i);
    original += line + (i % 7 == 0 ? "\n" : "\r\n");
    edited += (i == 10000 ? std::string("changed") : line) + "\n";
  }
  std::string expected = original;
  const std::string old_line = "line 10000\r\n";
  expected.replace(expected.find(old_line), old_line.size(), "changed\r\n");
  EXPECT_EQ(text::with_line_ends_of(original, edited), expected);
}

}  // namespace
