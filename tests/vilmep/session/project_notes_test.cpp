/*
 * Saves and reads back the notes a project keeps on disk, and checks which files make a project
 * count as set up. The fixture opens a session on an empty temporary folder, which is how the
 * functions that take no path find the project. Proposals are checked by reading their file
 * directly, goals through their loader. The agents file is looked up in a folder passed by the
 * caller, so its test needs no session.
 */
#include "vilmep/session/project_notes.hpp"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

class ProjectNotes : public ::testing::Test {
 protected:
  TempDir dir_;
  SessionFixture session_{dir_.path()};
};

TEST_F(ProjectNotes, LastGoalRoundTripsUnderTheProjectRoot) {
  EXPECT_EQ(load_last_goal(), "");
  save_last_goal("Add a --verbose flag\n#yolo");
  save_last_proposal("# Plan");
  EXPECT_EQ(load_last_goal(), "Add a --verbose flag\n#yolo");
  EXPECT_EQ(testing::read_file(dir_ / ".vilmep/last_proposal.md"), "# Plan");
}

// The notes hold no escape sequence or control character, whoever prints them later; every
// script's characters stay.
TEST_F(ProjectNotes, NotesHoldNoEscapeSequences) {
  // Each sequence goes as a whole, parameters included: the title with "owned" and its closing
  // bell, then the colour code. The carriage return is dropped but the line feed stays, and so
  // does U+200C, which is invisible yet part of the text.
  save_last_goal("Add\x1b]0;owned\x07 a flag\x1b[31m\r\n\u0645\u06cc\u200c");
  save_last_proposal("# Plan\x1b[2J\x08");
  EXPECT_EQ(load_last_goal(), "Add a flag\n\u0645\u06cc\u200c");
  EXPECT_EQ(testing::read_file(dir_ / ".vilmep/last_proposal.md"), "# Plan");
}

TEST_F(ProjectNotes, InitialisedOnceTheSetUpHasWrittenTheIgnoreFileAndCompleted) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
    bool initialised;
  };
  // The ignore file decides, not .vilmeprc, and setup_pending overrides it: the last case has both
  // files and still counts as not initialised.
  const std::vector<Case> cases = {
      {"a new project", {}, false},
      {"after a settings command", {".vilmeprc"}, false},
      {"after the set-up", {".vilmeprc", ".vilmepignore"}, true},
      {"the configuration removed later", {".vilmepignore"}, true},
      {"a set-up begun and not completed",
       {".vilmeprc", ".vilmepignore", ".vilmep/setup_pending"},
       false},
  };
  for (const Case& c : cases) {
    // The cases share one folder, so files of the previous case are removed first. fs::remove
    // returns false for a missing file and does not throw.
    fs::remove(dir_ / ".vilmeprc");
    fs::remove(dir_ / ".vilmepignore");
    fs::remove(dir_ / ".vilmep/setup_pending");
    for (const char* name : c.files)
      write_file(dir_ / name, "{}");
    EXPECT_EQ(is_initialised(), c.initialised) << c.what;
  }
}

TEST(AgentsFile, AgentsFileContents) {
  TempDir dir;
  EXPECT_EQ(get_agents_file_contents(dir.path()), "");
  write_file(dir / "AGENTS.md", "Use tabs.\n");
  EXPECT_EQ(get_agents_file_contents(dir.path()), "Use tabs.\n");
}

}  // namespace
}  // namespace vilmep
