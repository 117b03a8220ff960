// The edit tools in a project that holds what no editor expects: named pipes, sockets and
// folders where a file is named, files of 1 GiB (sparse: they cost no disk), and a checkpoint
// folder that leads out of the project. Each is refused with a plain answer before anything is
// copied or written, and left as it was.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/pattern_substitute.hpp"
#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/session/own_files.hpp"

#include "tests/vilmep/ai/tools/file_tool_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// One edit tool called on `path`.
struct EditTool {
  std::string name;
  std::function<std::string(const std::string& path)> call;
};

std::vector<EditTool> edit_tools() {
  return {
      {"patch_file",
       [](const std::string& p) {
         return ai::tools::patch_file({{"filepath", p}, {"old_string", "a"}, {"new_string", "b"}});
       }},
      {"pattern_substitute",
       [](const std::string& p) {
         return ai::tools::pattern_substitute(
             {{"filepath", p}, {"regex_pattern", "a"}, {"replace_string", "b"}});
       }},
      {"save_file",
       [](const std::string& p) {
         return ai::tools::save_file({{"filepath", p}, {"contents", "b"}});
       }},
  };
}

class EditGuardTest : public FileToolTest {
 protected:
  void make_sparse(const std::string& relative, off_t size) const {
    files::UniqueFd fd(::open((dir_ / relative).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
  }
  void make_socket(const std::string& relative) {
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / relative).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
  }
  std::size_t entries_below(const fs::path& folder) const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it)
      ++n;
    return n;
  }

  files::UniqueFd socket_;
};

// A pipe, a socket or a folder is named for what it is and left alone (a pipe is not replaced by
// a regular file, nor entered into the checkpoint, whose revert would delete it).
TEST_F(EditGuardTest, SpecialEntriesAreNamedAndLeftAlone) {
  const std::string id = create_new_checkpoint();
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  make_socket("sock");
  fs::create_directory(dir_ / "folder");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"pipe", "a named pipe"}, {"sock", "a socket"}, {"folder", "a folder"}};
  for (const EditTool& tool : edit_tools()) {
    for (const auto& [path, kind] : entries) {
      const std::string prefix =
          tool.name == "save_file" ? "Error writing to file '" + path + "': " : "Error: ";
      EXPECT_EQ(tool.call(path), prefix + "'" + path + "' is " + kind +
                                     ", not a regular file; the edit tools change only regular "
                                     "files. No changes made.")
          << tool.name << " " << path;
    }
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "pipe")));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(dir_ / "sock")));
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
  EXPECT_EQ(manifest_of(id), "");
}

// A 1 GiB file is refused from its size: no checkpoint copy is made and nothing is read.
TEST_F(EditGuardTest, AHugeFileIsRefusedBeforeItsCheckpointCopy) {
  const std::string id = create_new_checkpoint();
  make_sparse("big.txt", off_t{1} << 30);
  for (const EditTool& tool : edit_tools()) {
    EXPECT_EQ(tool.call("big.txt"),
              "Error: 'big.txt' is larger than 5 MiB (5242880 bytes), the size limit of files "
              "that the edit tools change. No changes made.")
        << tool.name;
  }
  EXPECT_EQ(fs::file_size(dir_ / "big.txt"), std::uintmax_t{1} << 30);
  EXPECT_FALSE(fs::exists(checkpoint_dir(id) / "files/big.txt"));
  EXPECT_EQ(manifest_of(id), "");
}

// The checkpoint folder replaced by a link to a folder outside: no checkpoint copy is made
// there, and the edit does not go ahead without it.
TEST_F(EditGuardTest, AnEditWhoseCheckpointCannotBeTakenDoesNotGoAhead) {
  put("a.txt", "a\n");
  create_new_checkpoint();
  fs::rename(dir_ / ".vilmep", dir_ / ".vilmep.away");
  fs::create_directory_symlink(outside_.path(), dir_ / ".vilmep");
  for (const EditTool& tool : edit_tools()) {
    const std::string answer = tool.call("a.txt");
    EXPECT_THAT(answer, HasSubstr("could not save a checkpoint copy of 'a.txt'")) << tool.name;
    EXPECT_THAT(answer, HasSubstr("`.vilmep` is a symbolic link")) << tool.name;
  }
  EXPECT_EQ(bytes_of("a.txt"), "a\n");
  EXPECT_EQ(entries_below(outside_.path()), 0u);
  EXPECT_THROW(create_new_checkpoint(), OwnFileError);
  EXPECT_EQ(entries_below(outside_.path()), 0u);
}

}  // namespace
}  // namespace vilmep::testing
