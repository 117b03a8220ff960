/*
 * Checks how the listed ignore files are turned into one list of patterns. Each test writes small
 * files into a temporary project folder and passes a JSON list of names, which is read in order.
 * File trouble costs only the rest of that file, whereas a wrongly typed list throws.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCwd;
using testing::TempDir;
using testing::write_file;
using Patterns = std::vector<std::string>;

class IgnoreFiles : public ::testing::Test {
 protected:
  Patterns load(const std::string& list) {
    return load_ignore_files(json::parse(list), dir_.path());
  }
  TempDir dir_;
};

TEST_F(IgnoreFiles, LinesBecomePatterns) {
  // A # cuts the line wherever it stands, so *.tmp#glued gives *.tmp and the escaped one leaves a
  // lone backslash. The second *.log is dropped, but build/ and build are different patterns.
  write_file(dir_ / "a",
             "  \n# Version Control System\n   # indented comment\n*.log   # remark\n"
             "*.tmp#glued\n  #  \n!\nbuild/\nbuild\n\\#not-escaped\n*.log\n");
  EXPECT_EQ(load(R"(["a"])"), (Patterns{"*.log", "*.tmp", "!", "build/", "build", "\\"}));
}

TEST_F(IgnoreFiles, FilesShareOnePatternListInFirstSeenOrder) {
  // A newline, a CR LF pair and a lone CR all end a line, so z\rw yields two patterns.
  write_file(dir_ / "first", "x\ny\r\nz\rw");
  write_file(dir_ / "second", "w\nv\nx\n");
  EXPECT_EQ(load(R"(["first", "second"])"), (Patterns{"x", "y", "z", "w", "v"}));
  EXPECT_EQ(load(R"(["second", "first"])"), (Patterns{"w", "v", "x", "y", "z"}));
}

TEST_F(IgnoreFiles, EmptyAndMissingGiveNothing) {
  for (const char* list : {"[]", "null", "false", "0", "\"\"", R"(["missing", "also/missing"])",
                           R"([""])", R"([null])"}) {
    EXPECT_TRUE(load(list).empty()) << list;
  }
}

TEST_F(IgnoreFiles, BadFilesAreSkippedKeepingWhatWasRead) {
  write_file(dir_ / "good", "good\n");
  // The byte 0xff is not valid UTF-8: the line before it is kept, the one after is lost, and the
  // next file is still read.
  write_file(dir_ / "broken", "before\nbad\xff line\nafter\n");
  fs::create_directory(dir_ / "folder");
  EXPECT_EQ(load(R"(["folder", "broken", "good"])"), (Patterns{"before", "good"}));
}

TEST_F(IgnoreFiles, WrongTypesFailTheWholeCall) {
  write_file(dir_ / "good", "good\n");
  // A readable first entry does not help: ["good", 3] throws instead of returning the patterns of
  // good.
  for (const char* list :
       {"5", "true", R"(["good", 3])", R"(["good", ["x"]])", R"({"good": 1})", "\"good\""}) {
    EXPECT_THROW(load(list), std::invalid_argument) << list;
  }
}

TEST_F(IgnoreFiles, RelativeNamesStartAtTheProjectRootOrTheWorkingDirectory) {
  TempDir elsewhere;
  write_file(dir_ / ".gitignore", "from-root\n");
  write_file(elsewhere / ".gitignore", "from-cwd\n");
  ScopedCwd cwd(elsewhere.path());
  EXPECT_EQ(load(R"([".gitignore"])"), (Patterns{"from-root"}));
  // Without a root argument the name is resolved against the working directory.
  EXPECT_EQ(load_ignore_files(json::parse(R"([".gitignore"])")), (Patterns{"from-cwd"}));
  const std::string absolute = (dir_ / ".gitignore").string();
  EXPECT_EQ(load_ignore_files(json::Json::array({absolute})), (Patterns{"from-root"}));
}

}  // namespace
}  // namespace vilmep::config
