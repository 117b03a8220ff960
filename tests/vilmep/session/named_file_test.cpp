// Files the user names by path: one inside the project is reached from the project root through
// no link, so a folder on its way swapped for a link after it was named never leads out.
#include "vilmep/session/named_file.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(NamedFile, AFolderSwappedForALinkAfterTheNameWasResolvedIsNotFollowed) {
  TempDir root;
  TempDir outside;
  SessionFixture session(root.path());
  fs::create_directory(root / "notes");
  write_file(root / "notes" / "a.md", "inside");
  write_file(outside / "a.md", "outside");
  const fs::path named = resolve_inside_project("notes/a.md", {}, root.path());
  EXPECT_EQ(read_named_file(named, 1024), "inside");

  fs::rename(root / "notes", root / "kept");
  fs::create_directory_symlink(outside.path(), root / "notes");
  try {
    const std::string read = read_named_file(named, 1024);
    ADD_FAILURE() << "read through the link: " << read;
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("was replaced by a link since it was named"));
  }

  // A file outside the project (no session path) is read as it is named.
  EXPECT_EQ(read_named_file(outside / "a.md", 1024), "outside");
}

}  // namespace
}  // namespace vilmep::testing
