// The repair agents' answers read against a temporary project with a real PATH lookup.
#include "vilmep/steps/repair_answers.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

// A small project with one executable script, one source file and one file that is not executable.
// The paths in the answers below are judged against it.
class RepairAnswers : public ::testing::Test {
 protected:
  RepairAnswers() {
    write_file(dir_ / "run_tests.sh", "#!/bin/sh\n");
    // Grants the execute permission, without which "./run_tests.sh -v" would be refused just as
    // "./notes.txt" is.
    fs::permissions(dir_ / "run_tests.sh", fs::perms::owner_all);
    write_file(dir_ / "src/a.py", "x = 1\n");
    write_file(dir_ / "notes.txt", "not executable\n");
  }
  TempDir dir_;
};

// The program word decides. "sh t/run.sh" counts although t/run.sh does not exist here, because
// `sh` is found on the PATH and arguments are not looked up. Leading assignments and `cd` are
// accepted, but "=1" has no variable name. Blanks around the answer are fine; a second line of
// text is not.
TEST_F(RepairAnswers, OnlyALineTheShellWouldStartReadsAsACommand) {
  struct Case {
    std::string answer;
    bool command;
  };
  const std::vector<Case> cases = {
      {"sh t/run.sh t/a.sh", true},
      {"  sh -c 'exit 0'\n", true},
      {"CGO_ENABLED=0 GOFLAGS=-count=1 sh run_tests.sh", true},
      {"cd src && sh ../run_tests.sh", true},
      {"(cd src; sh ../run_tests.sh)", true},
      {"./run_tests.sh -v", true},
      {"./notes.txt", false},
      {"./missing.sh", false},
      {"I fixed the expected value; the tests pass now.", false},
      {"All tests pass.", false},
      {"It's fixed", false},
      {"DELETED", false},
      {"```sh\nsh t/run.sh\n```", false},
      {"`sh t/run.sh`", false},
      {"sh t/run.sh\nThe tests pass.", false},
      {"=1 sh t/run.sh", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reads_as_command(c.answer, dir_.path()), c.command) << c.answer;
  }
}

// Accepts a reply only if each piece between commas is an existing file, given by a relative path
// without "..". Pieces keep their blanks, as in " notes.txt", while colour codes are dropped. One
// bad piece, even an empty one after a last comma, rejects the whole reply.
TEST_F(RepairAnswers, AListOfTheProjectsFilesKeepsItsPieces) {
  using Pieces = std::optional<std::vector<std::string>>;
  struct Case {
    std::string reply;
    Pieces pieces;
  };
  const std::vector<Case> cases = {
      {"src/a.py", Pieces{{"src/a.py"}}},
      {"src/a.py, notes.txt", Pieces{{"src/a.py", " notes.txt"}}},
      {"\x1b[1msrc/a.py\x1b[0m", Pieces{{"src/a.py"}}},
      {"src/a.py, src/b.py", std::nullopt},  // b.py does not exist
      {"src", std::nullopt},                 // a folder
      {"src/a.py,", std::nullopt},           // an empty piece
      {(dir_ / "notes.txt").string(), std::nullopt},
      {"src/../notes.txt", std::nullopt},
      {"The linter still reports E501 in src/a.py.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(listed_project_files(c.reply, dir_.path()), c.pieces) << c.reply;
  }
}

}  // namespace
}  // namespace vilmep::testing
