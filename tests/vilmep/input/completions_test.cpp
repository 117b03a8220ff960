#include "vilmep/input/completions.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

using Paths = std::vector<std::string>;

TEST(RepoPathCandidates, FilesThenFoldersMatchingAnywhereIgnoringCase) {
  struct Case {
    Paths files;
    std::optional<std::string> prefix;
    Paths expected;
  };
  const Case cases[] = {
      {{}, "src", {}},
      {{"src/app.txt", "README.md"}, "", {"README.md", "src/app.txt", "src/"}},
      {{"src/app.txt", "README.md"}, std::nullopt, {"README.md", "src/app.txt", "src/"}},
      {{"src/main.txt"}, "MAIN", {"src/main.txt"}},
      {{"lib/some_file.ext", "dir1/dir2/some_file.ext", "awesome.txt"},
       "some",
       {"awesome.txt", "dir1/dir2/some_file.ext", "lib/some_file.ext"}},
      {{"a/b/c.txt", "a/e.txt"}, "a/", {"a/b/c.txt", "a/e.txt", "a/", "a/b/"}},
      {{"a/b/c.txt", "a/e.txt"}, "b/", {"a/b/c.txt", "a/b/"}},
      {{"./src/app.txt", "src\\app.txt", "/src/app.txt", "src/app.txt"},
       "",
       {"src/app.txt", "src/"}},
      {{"", "/", "./", ".//", "././"}, "", {}},
      {{"/./x.txt"}, "", {"./x.txt", "./"}},
      {{"a//b.txt"}, "", {"a//b.txt", "a/", "a//"}},
      {{"build/"}, "bu", {"build/", "build/"}},
      {{"SRC/a.txt", "src/a.txt"}, "", {"SRC/a.txt", "src/a.txt", "SRC/", "src/"}},
      {{"src/app.txt"}, "src\\", {}},
      {{"B.txt", "a_b.txt", "a/b.txt", "a.txt"}, "t", {"a.txt", "a/b.txt", "a_b.txt", "B.txt"}},
      {{"Ünïcode/ÄB.md"}, "äb", {"Ünïcode/ÄB.md"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> prefix =
        c.prefix ? std::optional<std::string_view>(*c.prefix) : std::nullopt;
    EXPECT_EQ(get_repo_path_candidates(c.files, prefix), c.expected)
        << c.files.size() << " files, prefix " << c.prefix.value_or("<none>");
  }
}

TEST(RepoPathCandidates, PathsWithWhiteSpaceAreInsertedBetweenBackticks) {
  const std::pair<std::string, std::string> cases[] = {
      {"my file.txt", "`my file.txt`"},
      {"plain.txt", "plain.txt"},
      {"", ""},
      {"tab\there", "`tab\there`"},
      {"no\u00A0break", "`no\u00A0break`"},
      {"zero\u200Bwidth", "zero\u200Bwidth"},
      {"a `b c", "`a `b c`"},
  };
  for (const auto& [path, expected] : cases)
    EXPECT_EQ(format_path_for_insertion(path), expected);
}

}  // namespace
}  // namespace vilmep
