#include "base/text/py_regex.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string sub(const std::string& pattern, const std::string& replacement,
                const std::string& subject, std::size_t* count = nullptr) {
  const text::PyRegex regex(pattern);
  const text::PyTemplate tmpl(replacement, regex);
  text::SubnResult r = text::subn(regex, tmpl, subject);
  if (count != nullptr) *count = r.count;
  return r.text;
}

struct SubCase {
  const char* pattern;
  const char* replacement;
  std::string subject;
  std::string expected;
  std::size_t count;
};

// Results as Python's re.subn gives them.
TEST(PyRegex, SubstitutesAsPythonDoes) {
  const SubCase cases[] = {
      {"x*", "-", "abc", "-a-b-c-", 4},
      {"x*", "-", "abxd", "-a-b--d-", 5},  // an empty match right after a non-empty one
      {"a{,2}", "X", "aaa", "XXX", 3},
      {"(a)|b", "[\\1]", "ab", "[a][]", 2},  // a group that took no part inserts nothing
      {"$", "X", "a\n", "aX\nX", 2},         // before a final line feed and at the end
      {"a\\Z", "X", "a\n", "a\n", 0},
      {"^a", "X", "a\na", "X\na", 1},
      {".", "_", "a\nb", "_\n_", 2},
      {"\\d", "#",
       "\u0663"
       "3x",
       "##x", 2},
      {"\\w+", "W", "\u00e9t\u00e9 ok", "W W", 2},
      {"\\v", "V", "\x0b\n", "V\n", 1},
      {"[[:alpha:]]", "X", "a] b", "X b", 1},  // "[" in a class is a character
      {"(?i)ab", "x", "AB ab", "x x", 2},
      {"(?P<w>\\w)(?P=w)", "<\\g<w>>", "aab", "<a>b", 1},
      {"(\\w+) (\\w+)", "\\2 \\1 \\g<0>", "hello world", "world hello hello world", 1},
      {"(a)", "\\g<1>0\\100", "a", "a0@", 1},  // three octal digits are a character
      {"def\\s+([a-zA-Z_][a-zA-Z_0-9]*)\\s*\\(\\s*\\):", "static PyObject*\\npy_\\1(void)\\n{",
       "def myfunc():", "static PyObject*\npy_myfunc(void)\n{", 1},
      {"b", "\\t\\\\\\&\\101\\0", "b", std::string("\t\\\\&A\0", 6), 1},
      {"\\x41\\u00e9\\U0001F600\\101\\0", "ok", std::string("A\u00e9\U0001F600A\0", 9), "ok", 1},
      {"a(?#comment)b", "x", "ab", "x", 1},
      {"(?=a)b?a", "-", "aa", "--", 2},  // every start position is tried
      {"(?i)(?s)A.", "-", "a\nb", "-b", 1},
      {"\\$\\(\\u00e9\\)", "x", "$(\u00e9)", "x", 1},
  };
  for (const SubCase& c : cases) {
    std::size_t count = 0;
    EXPECT_EQ(sub(c.pattern, c.replacement, c.subject, &count), c.expected) << c.pattern;
    EXPECT_EQ(count, c.count) << c.pattern;
  }
}

struct ErrorCase {
  const char* pattern;
  const char* replacement;
  const char* message;  // empty: any PyRegexError
};

TEST(PyRegex, RefusesWhatPythonRefuses) {
  const ErrorCase cases[] = {
      {"(", "x", ""},
      {"\\q", "x", "bad escape \\q at position 0"},
      {"[\\A]", "x", "bad escape \\A at position 1"},
      {"a\\", "x", "bad escape (end of pattern) at position 1"},
      {"\\x4", "x", "incomplete escape \\x4 at position 0"},
      {"(?<n>a)", "x", "unknown extension ?<n at position 1"},
      {"(?P<1a>x)", "x", "bad character in group name '1a' at position 4"},
      {"(*ACCEPT)", "x", "nothing to repeat at position 1"},
      {"\\8", "x", ""},
      {"a", "\\1", "invalid group reference 1 at position 1"},
      {"(a)", "\\g<2>", "invalid group reference 2 at position 3"},
      {"(a)", "\\g<1", "missing >, unterminated name at position 3"},
      {"(a)", "\\g1", "missing < at position 2"},
      {"(a)", "\\g<>", "missing group name at position 3"},
      {"(a)", "\\g<-1>", "bad character in group name '-1' at position 3"},
      {"(a)", "\\q", "bad escape \\q at position 0"},
      {"(a)", "\\", "bad escape (end of pattern) at position 0"},
      {"(a)", "\\400", "octal escape value \\400 outside of range 0-0o377 at position 0"},
      {"(a)", "\\g<x>\\", "bad escape (end of pattern) at position 5"},  // read one token ahead
      {"a(?i)", "x", "global flags not at the start of the expression at position 1"},
      {"\\1(a)", "x", "invalid group reference 1 at position 1"},
      {"(a\\1)", "x", "cannot refer to an open group at position 2"},
      {"(?P=n)(?P<n>a)", "x", "unknown group name 'n' at position 4"},
  };
  for (const ErrorCase& c : cases) {
    try {
      const text::PyRegex regex(c.pattern);
      const text::PyTemplate tmpl(c.replacement, regex);
      ADD_FAILURE() << c.pattern << " / " << c.replacement << " was accepted";
    } catch (const text::PyRegexError& e) {
      if (*c.message != '\0') {
        EXPECT_EQ(std::string(e.what()), c.message) << c.pattern;
      }
    }
  }
}

TEST(PyRegex, UnknownGroupNameIsNotAPatternError) {
  const text::PyRegex regex("(?P<a>x)");
  EXPECT_THROW(text::PyTemplate("\\g<b>", regex), text::UnknownGroupNameError);
  EXPECT_EQ(regex.group_index("a"), 1);
  EXPECT_EQ(regex.group_index("b"), std::nullopt);
}

TEST(PyRegex, CatastrophicBacktrackingEndsWithAnError) {
  const text::PyRegex regex("(a+)+$");
  const text::PyTemplate tmpl("x", regex);
  const std::string subject = std::string(5000, 'a') + "b";
  EXPECT_THROW(text::subn(regex, tmpl, subject), text::RegexLimitError);
  EXPECT_THROW(text::subn(regex, tmpl, "a\xff"), std::invalid_argument);
}

TEST(PyRegex, SubstitutionStopsBeforeItsResultPassesTheLimit) {
  std::string group_many_times;  // 100,000 times a 1000-byte match: 100 MB if it were built
  for (int i = 0; i < 100000; ++i)
    group_many_times += "\\1";
  const struct {
    const char* what;
    const char* pattern;
    std::string replacement;
    std::string subject;
    std::size_t max_bytes;
    bool fits;
  } cases[] = {
      {"exactly the limit", "a", "bb", "aaa", 6, true},
      {"one byte more", "a", "bb", "aaa", 5, false},
      {"the text after the last match counts", "b", "", "abcd", 2, false},
      {"a group repeated by the template", "(a+)", group_many_times, std::string(1000, 'a'),
       1 << 20, false},
  };
  for (const auto& c : cases) {
    const text::PyRegex regex(c.pattern);
    const text::PyTemplate tmpl(c.replacement, regex);
    if (c.fits) {
      EXPECT_EQ(text::subn(regex, tmpl, c.subject, c.max_bytes).text.size(), c.max_bytes) << c.what;
    } else {
      EXPECT_THROW(text::subn(regex, tmpl, c.subject, c.max_bytes), text::ResultTooLargeError)
          << c.what;
    }
  }
}

}  // namespace
