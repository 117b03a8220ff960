// A project in a temporary folder with a registered session record and a capture of the root
// logger, for the checkpoint tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class CheckpointTest : public ::testing::Test {
 protected:
  // The project root as the checkpoint code resolves it.
  std::filesystem::path root() const { return std::filesystem::canonical(dir_.path()); }
  Issue& issue() { return *session_.store.workflow.issue; }
  std::filesystem::path checkpoint_dir(const std::string& id) const {
    return root() / ".vilmep" / "checkpoints" / id;
  }
  std::string manifest_of(const std::string& id) const {
    return read_file(checkpoint_dir(id) / "checkpoint_manifest.jsonl");
  }
  // Log lines that start with `prefix` ("WARNING", "INFO Restored").
  std::vector<std::string> log_lines(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  TempDir outside_;
  SessionFixture session_{dir_.path()};
  LogCapture log_;
};

// Mode bits and modification time of a file.
struct FileMeta {
  mode_t mode = 0;
  long mtime_sec = 0;
  long mtime_nsec = 0;
  bool operator==(const FileMeta&) const = default;
};

inline FileMeta meta_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_mode & 07777, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

}  // namespace vilmep::testing
