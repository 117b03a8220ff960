// posixpath.normpath: every expected value below was produced by CPython 3.11.
#include "base/text/path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(TextPath, NormpathMatchesPosixpath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"////a", "/a"},
      {"//a/b", "//a/b"},
      {"///a/b", "/a/b"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"//..", "//"},
      {"a/..", "."},
      {"./", "."},
      {".//.", "."},
      {"a/b/", "a/b"},
      {"/a/b/../c/./d/", "/a/c/d"},
      {"a/../../b", "../b"},
      {"..", ".."},
      {"é/ü/../x", "é/x"},
      {"a/.../b", "a/.../b"},
      {"./.hidden/../x", "x"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(text::normpath(path), expected) << "path: " << path;
  }
}

TEST(TextPath, PurePosixPathKeepsParentComponents) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {".", "."},       {"/", "/"},
      {"//", "//"},     {"///", "/"},     {"//a/b", "//a/b"},
      {"a//b", "a/b"},  {"a/./b", "a/b"}, {"a/b/..", "a/b/.."},
      {"../a", "../a"}, {"/..", "/.."},   {"a/../../b", "a/../../b"},
      {"./", "."},      {"a/b/", "a/b"},  {"./.hidden/../x", ".hidden/../x"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(text::pure_posix_path(path), expected) << "path: " << path;
  }
}

}  // namespace
