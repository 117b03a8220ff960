// Databases reached through an open folder: the database and the files SQLite keeps beside it
// stay in the folder that was opened whatever its path comes to name, and files that are not the
// user's own private regular files are refused.
#include "base/sqlite/folder_file.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sqlite::Connection;

class SqliteFolderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    fs::create_directories(outside_);
  }

  sqlite::FolderFile open_folder() const {
    auto fd = std::make_shared<files::UniqueFd>(
        ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(*fd);
    return {std::move(fd), "t.sqlite", "folder/t.sqlite"};
  }

  // The names in `dir`, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  vilmep::testing::TempDir dir_;
  fs::path folder_ = dir_ / "folder";
  fs::path outside_ = dir_ / "outside";
};

TEST_F(SqliteFolderFile, EveryFileStaysInTheOpenedFolderWhenItsPathLeadsElsewhere) {
  const sqlite::FolderFile file = open_folder();
  // The folder's name now leads outside: a link where the folder stood.
  fs::rename(folder_, dir_ / "moved");
  fs::create_directory_symlink(outside_, folder_);
  aio::run(
      [&]() -> aio::Awaitable<void> {
        auto writer = co_await Connection::open(file, {});
        co_await writer->execute("PRAGMA journal_mode=WAL");
        co_await writer->execute("CREATE TABLE t (v)");
        co_await writer->execute("INSERT INTO t VALUES ('kept')");
        Connection::OpenOptions read_only;
        read_only.read_only = true;
        auto reader = co_await Connection::open(file, read_only);
        auto row = co_await reader->fetch_one("SELECT v FROM t");
        EXPECT_TRUE(row && (*row)[0].as_text() == "kept");
        // The WAL and its index are open now, beside the database.
        EXPECT_EQ(names_in(dir_ / "moved"),
                  (std::vector<std::string>{"t.sqlite", "t.sqlite-shm", "t.sqlite-wal"}));
        co_await reader->close();
        co_await writer->close();
      }(),
      30s);
  EXPECT_TRUE(names_in(outside_).empty());
  EXPECT_EQ(names_in(dir_ / "moved"), std::vector<std::string>{"t.sqlite"});
}

struct Planted {
  const char* what;
  // Plants something in the folder (the database exists, in rollback mode, empty table t).
  std::function<void(const fs::path& folder, const fs::path& outside)> plant;
};

TEST_F(SqliteFolderFile, RefusesFilesThatAreNotTheUsersOwnPrivateRegularFiles) {
  const std::vector<Planted> cases = {
      {"the database is a link",
       [](const fs::path& folder, const fs::path& outside) {
         fs::rename(folder / "t.sqlite", outside / "t.sqlite");
         fs::create_symlink(outside / "t.sqlite", folder / "t.sqlite");
       }},
      {"the database has a second hard link",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_hard_link(folder / "t.sqlite", outside / "t.sqlite");
       }},
      {"the database can be written by its group",
       [](const fs::path& folder, const fs::path&) {
         fs::permissions(folder / "t.sqlite", fs::perms::group_write, fs::perm_options::add);
       }},
      {"the rollback journal is another name of an outside file",
       [](const fs::path& folder, const fs::path& outside) {
         std::ofstream(outside / "victim");
         fs::create_hard_link(outside / "victim", folder / "t.sqlite-journal");
       }},
      {"the rollback journal is a link",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_symlink(outside / "victim", folder / "t.sqlite-journal");
       }},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder_);
    fs::remove_all(outside_);
    fs::create_directories(folder_);
    fs::create_directories(outside_);
    const sqlite::FolderFile file = open_folder();
    aio::run(
        [&]() -> aio::Awaitable<void> {
          auto conn = co_await Connection::open(file, {});
          co_await conn->execute("CREATE TABLE t (v)");
          co_await conn->close();
        }(),
        30s);
    c.plant(folder_, outside_);
    bool refused = false;
    aio::run(
        [&]() -> aio::Awaitable<void> {
          try {
            auto conn = co_await Connection::open(file, {});
            co_await conn->execute("INSERT INTO t VALUES ('x')");
            co_await conn->close();
          } catch (const sqlite::Error&) {
            refused = true;
          }
        }(),
        30s);
    EXPECT_TRUE(refused);
    if (fs::exists(outside_ / "victim")) EXPECT_EQ(fs::file_size(outside_ / "victim"), 0u);
  }
}

TEST_F(SqliteFolderFile, NamesOtherThanOnePlainNameAreRefused) {
  sqlite::FolderFile file = open_folder();
  for (const char* name : {"", "a/b", "..", "."}) {
    file.name = name;
    EXPECT_THROW((void)sqlite::folder_filename(file), std::invalid_argument) << name;
  }
}

}  // namespace
