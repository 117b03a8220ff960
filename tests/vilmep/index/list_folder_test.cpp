// The folder listing tool in a temporary project with ignore files and a code-base index: order,
// paging headers, summaries, the error texts, and folders outside the project.
#include "vilmep/index/list_folder.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/env.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/index/codebase_test_support.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

// The ten entries visible at the root, on which the paging cases count. Folders come before files,
// each group in byte order, so capitals precede small letters (Beta before alpha, Zed.py before
// dangling). A link to a folder ranks as a folder, a dangling link as a file.
constexpr std::string_view kRootEntries =
    "- .vilmep/\n- Beta/\n- alpha/ - Alpha things\n- link_dir/ - Linked folder\n- sub/\n"
    "- .gitignore\n- .vilmepignore\n- README.md - Project readme\n- Zed.py\n- dangling";

class ListFolderTest : public ::testing::Test {
 protected:
  ListFolderTest() {
    // The comment, the blank line and the spaces after *.log must not become part of a pattern:
    // a.log has to stay hidden.
    write_file(project_ / ".vilmepignore", "build/\n# comment\n\n*.log   \n");
    write_file(project_ / ".gitignore", "secret.txt\n");
    write_file(project_ / "alpha/one.py", "");
    fs::create_directories(project_ / "Beta");
    write_file(project_ / "build/out.o", "");
    write_file(project_ / "README.md", "");
    write_file(project_ / "Zed.py", "");
    write_file(project_ / "a.log", "");
    write_file(project_ / "secret.txt", "");
    // A file named like the ignored folder: build/ matches folders only, so this one must be
    // listed.
    write_file(project_ / "sub/build", "");
    fs::create_directories(project_ / "sub/empty_sub");
    fs::create_directory_symlink(project_ / "alpha", project_ / "link_dir");
    fs::create_symlink(project_ / "nowhere", project_ / "dangling");
    fs::create_directory_symlink(outside_.path(), project_ / "sub/out_link");
    write_file(outside_ / "x.txt", "");
    // missing_ignore does not exist on purpose; a configured ignore file that is absent is passed
    // over without an error.
    session_.store.project.project_config =
        json::Json{{"ignore_files", {".vilmepignore", ".gitignore", "missing_ignore"}}};
    // Writing the index also creates .vilmep/, which therefore shows up in the root listing.
    // Zed.py has an empty summary and is listed without the dash.
    aio::run(codebase_test::write_index(
        project_.path(), {{"README.md", "Project readme"}, {"Zed.py", ""}, {"alpha/one.py", "One"}},
        {{"alpha/", "Alpha things"}, {"link_dir/", "Linked folder"}}));
  }

  static std::string list(json::Json arguments) {
    return aio::run(list_folder(std::move(arguments)));
  }

  TempDir project_;
  TempDir outside_;
  // The initialiser uses project_, which must be declared first. It runs before the constructor's
  // body, so the body can already set the config through session_.
  SessionFixture session_{project_.path()};
};

TEST_F(ListFolderTest, ListsPagesWithHeadersSummariesAndErrors) {
  // The name leads to the other folder only if both temporary folders share a parent.
  const std::string outside_name = "../" + outside_.path().filename().string();
  // Positions count from 1 and both ends are included. The plain header is used when the range
  // covers everything, otherwise the header gives the range. The folder is shown as the caller
  // wrote it, with its trailing slashes reduced to one, so an empty path shows as / and a dot as
  // ./.
  const struct {
    const char* what;
    json::Json arguments;
    std::string expected;
  } cases[] = {
      {"the whole root", {{"folder_path", "."}}, "Listing of ./: \n" + std::string(kRootEntries)},
      {"an empty path is the root",
       {{"folder_path", ""}},
       "Listing of /: \n" + std::string(kRootEntries)},
      {"an end at the total is a full listing",
       {{"folder_path", "."}, {"end", 10}},
       "Listing of ./: \n" + std::string(kRootEntries)},
      {"the first page",
       {{"folder_path", "."}, {"start", 1}, {"end", 2}},
       "Listing entries 1 to 2 of ./: \n- .vilmep/\n- Beta/"},
      {"a later page reaching the end is still partial, the end shown as the total",
       {{"folder_path", "."}, {"start", 9}},
       "Listing entries 9 to 10 of ./: \n- Zed.py\n- dangling"},
      {"start at the total lists the last entry",
       {{"folder_path", "."}, {"start", 10}},
       "Listing entries 10 to 10 of ./: \n- dangling"},
      {"end equal to start lists one entry",
       {{"folder_path", "."}, {"start", 3}, {"end", 3}},
       "Listing entries 3 to 3 of ./: \n- alpha/ - Alpha things"},
      {"start past the total",
       {{"folder_path", "."}, {"start", 11}},
       "Error: 'start' (11) exceeds total entries (10)."},
      {"end below start, checked before the folder",
       {{"folder_path", "nothing"}, {"end", 0}},
       "Error: 'end' (0) cannot be less than 'start' (1)."},
      {"start below 1",
       {{"folder_path", "."}, {"start", 0}},
       "Error: 'start' (0) must be at least 1."},
      {"an empty folder", {{"folder_path", "sub/empty_sub"}}, "Listing of sub/empty_sub/: \n"},
      {"an empty folder from position 2",
       {{"folder_path", "sub/empty_sub"}, {"start", 2}},
       "Error: 'start' (2) exceeds total entries (0)."},
      {"a folder pattern leaves a file of that name; trailing slashes shown once",
       {{"folder_path", "sub//"}},
       "Listing of sub/: \n- empty_sub/\n- out_link/\n- build"},
      {"a file", {{"folder_path", "README.md/"}}, "Error: 'README.md/' is not a directory."},
      {"nothing there", {{"folder_path", "nothing"}}, "Error: Directory 'nothing' does not exist."},
      {"a dangling link",
       {{"folder_path", "dangling"}},
       "Error: Directory 'dangling' does not exist."},
      {"a link to a folder inside",
       {{"folder_path", "link_dir"}},
       "Listing of link_dir/: \n- one.py - One"},
      {"an absolute path inside",
       {{"folder_path", (project_ / "alpha").string()}},
       "Listing of " + (project_ / "alpha").string() + "/: \n- one.py - One"},
      {"a path that climbs out",
       {{"folder_path", outside_name}},
       "Error: '" + outside_name + "' is outside the project root."},
      {"a link to a folder outside",
       {{"folder_path", "sub/out_link"}},
       "Error: 'sub/out_link' is outside the project root."},
      {"an absolute path outside",
       {{"folder_path", outside_.path().string()}},
       "Error: '" + outside_.path().string() + "' is outside the project root."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.arguments), c.expected) << c.what;
  }
}

TEST_F(ListFolderTest, NamesThatWouldNotShowAsTheyAreAreQuoted) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"a\nb.txt", "'a\\nb.txt'"},
      {"bad\xff", "'bad\\udcff'"},
      {"esc\x1b[2J", "'esc\\x1b[2J'"},
      {"plain é.txt", "plain é.txt"},
      {"rtl\u202egnp.exe", "'rtl\\u202egnp.exe'"},
  };
  // For a folder the slash follows the closing quote, so it cannot be taken for part of the name.
  std::string expected = "Listing of odd/: \n- 'dir\\nx'/";
  write_file(project_ / "odd/dir\nx/f", "");
  for (const auto& c : cases) {
    write_file(project_ / "odd" / c.name, "");
    expected += "\n- " + c.shown;
  }
  EXPECT_EQ(list({{"folder_path", "odd"}}), expected);
}

TEST_F(ListFolderTest, ReadsTheIgnoreFilesAndTheIndexAfreshOnEveryCall) {
  // The new rules hide .vilmep/ and README.md, so Beta/ moves up to position 1. With the index
  // gone, alpha/ and link_dir/ lose their summaries.
  write_file(project_ / ".gitignore", "secret.txt\nREADME.md\n.vilmep/\n");
  fs::remove(project_ / ".vilmep/codebase_index.sqlite");
  EXPECT_EQ(list({{"folder_path", "."}, {"end", 3}}),
            "Listing entries 1 to 3 of ./: \n- Beta/\n- alpha/\n- link_dir/");
  session_.store.project.project_config = json::Json::object();
  // Without ignore files build/ is back as the sixth folder. The two ignore files follow at 7 and
  // 8, which puts README.md at 9 and Zed.py at 10.
  EXPECT_EQ(list({{"folder_path", "."}, {"start", 9}, {"end", 10}}),
            "Listing entries 9 to 10 of ./: \n- README.md\n- Zed.py");
}

// Failures are answered in the project's terms: never the system's text, never the absolute
// path of the project.
TEST_F(ListFolderTest, AnswersFailuresInTheProjectsTerms) {
  const std::string long_path = std::string(5000, 'a');
  EXPECT_EQ(list({{"folder_path", long_path}}), "Error: the path '" + long_path + "' is too long.");
  std::string deep;
  // Each name is short, but 300 times 15 gives 4500 characters, over Linux's path limit of 4096.
  // This fails by total length, whereas the path above already has a single name that is too long.
  // The exact wording is left open here.
  for (int i = 0; i < 300; ++i)
    deep += "abcdefghijklmn/";
  const std::string answer = list({{"folder_path", deep}});
  EXPECT_EQ(answer.find(project_.path().string()), std::string::npos) << answer;
  EXPECT_EQ(answer.rfind("Error: ", 0), 0u) << answer;
}

// An ignore file that is a named pipe is refused at once instead of waiting for a writer.
TEST_F(ListFolderTest, AnIgnoreFileThatIsAPipeIsRefusedWithoutWaiting) {
  // mkfifo fails if the name is taken, so the regular file has to go first.
  fs::remove(project_ / ".gitignore");
  ASSERT_EQ(::mkfifo((project_ / ".gitignore").c_str(), 0600), 0);
  EXPECT_EQ(list({{"folder_path", "."}}),
            "Error: `.gitignore` is a named pipe, not a regular file, so vilmep does not read it.");
}

// A table of the index that no listing reads, filled over many pages; answers its root page.
aio::Awaitable<std::int64_t> add_unread_table(fs::path db) {
  std::unique_ptr<sqlite::Connection> conn = co_await sqlite::Connection::open(db.string());
  co_await conn->execute("CREATE TABLE unread (x TEXT)");
  // 200 rows of 500 characters make about 100 kB, far more than one page of 4096 bytes, so the
  // table's root page leads to further pages.
  for (int i = 0; i < 200; ++i) {
    sqlite::Params params{std::string(500, 'u')};
    co_await conn->execute("INSERT INTO unread VALUES (?)", std::move(params));
  }
  std::optional<sqlite::Row> root =
      co_await conn->fetch_one("SELECT rootpage FROM sqlite_master WHERE name = 'unread'");
  co_await conn->close();
  co_return (*root)[0].as_int();
}

// The index's integrity check runs once per database file as it stands, not on every listing: a
// fault planted in a page that no listing reads, with the file's size and modification time put
// back, is not looked for again; once the file has changed in place (the same inode), the next
// listing checks it again and finds the fault instead of answering from it.
TEST_F(ListFolderTest, TheIndexIsCheckedAgainOnlyWhenItHasChanged) {
  const fs::path db = project_ / SUMMARIES_DB;
  const std::int64_t page = aio::run(add_unread_table(db));
  const json::Json root_listing = {{"folder_path", "."}};
  const std::string sound = "Listing of ./: \n" + std::string(kRootEntries);
  ASSERT_EQ(list(root_listing), sound);
  // The state of the file is recorded after this second listing, once the switch has settled;
  // otherwise a later listing would see a changed file for that reason alone.
  ASSERT_EQ(list(root_listing), sound);  // the first listing switched the file to WAL
  struct stat before {};
  ASSERT_EQ(::lstat(db.c_str(), &before), 0);
  {
    // Opening for both reading and writing keeps the content and the inode. The block closes the
    // stream, and so flushes it, before the times are put back.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers its pages from 1, so page 3, for example, starts at byte 2 * 4096 = 8192.
    f.seekp(static_cast<std::streamoff>((page - 1) * 4096));
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  // Size and modification time now match the earlier state, but the inode's change time cannot be
  // put back this way. The test therefore holds only while that time does not count as a change.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
  EXPECT_EQ(list(root_listing), sound);
  EXPECT_EQ(list(root_listing), sound);

  // A null pointer sets both times to the current time; the content is not touched again, so the
  // new time alone has to bring the check back.
  ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), nullptr, 0), 0);  // changed now
  const std::string listed = list(root_listing);
  // What the listing answers instead is left open; it just must not use summaries from an index
  // that failed its check.
  EXPECT_EQ(listed.find("Project readme"), std::string::npos) << listed;
  struct stat after {};
  ASSERT_EQ(::lstat(db.c_str(), &after), 0);
  // The same inode shows that the change was noticed without the file having been replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Arguments of the wrong shape (a missing folder_path, a start that is no number, an unknown key)
// are thrown, whereas bad paths and ranges come back as text beginning with Error.
TEST_F(ListFolderTest, ArgumentErrorsReachTheCaller) {
  EXPECT_THROW(list(json::Json::object()), std::invalid_argument);
  EXPECT_THROW(list({{"folder_path", "."}, {"start", "one"}}), std::invalid_argument);
  EXPECT_THROW(list({{"folder_path", "."}, {"depth", 2}}), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep
