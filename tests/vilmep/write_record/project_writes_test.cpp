// The record of the project's writes: each file written after a mark is found from it, normalised,
// once; a mark older than what is kept finds the writes lost.
#include "vilmep/write_record/project_writes.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(ProjectWrites, EachWriteAfterTheMarkIsFoundAndAnOldMarkFindsThemLost) {
  note_project_writes({"before.py"});
  const std::uint64_t mark = project_writes_mark();
  EXPECT_TRUE(project_writes_since(mark).paths.empty());
  note_project_writes({"./src/a.py", "dist/index.js", "src/a.py"});
  const ProjectWrites since = project_writes_since(mark);
  EXPECT_EQ(since.paths, (std::set<std::string>{"dist/index.js", "src/a.py"}));
  EXPECT_FALSE(since.lost);

  // Past what is kept, the oldest writes are dropped: that mark can no longer tell them.
  note_project_writes(std::vector<std::string>(kMaxKeptProjectWrites, "flood.txt"));
  const ProjectWrites flooded = project_writes_since(mark);
  EXPECT_TRUE(flooded.lost);
  EXPECT_EQ(flooded.paths, (std::set<std::string>{"flood.txt"}));
  EXPECT_FALSE(project_writes_since(project_writes_mark()).lost);
}

}  // namespace
}  // namespace vilmep
