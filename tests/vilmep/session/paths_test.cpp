/*
 * Resolves paths against a project root built from real files and symbolic links in temporary
 * folders, and checks which are accepted and which are refused. The fixture's tree holds links
 * that stay inside, leave, dangle or form a cycle, and the tests on it share that tree. The
 * function resolve_abs_path is tested first, then serves as the reference that PathResolver must
 * match, both in its answers and in the file status it returns. The last test makes the home
 * folder the project and expects a separate exception for the user's own settings.
 */
#include "vilmep/session/paths.hpp"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/session/path_resolver.hpp"

#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

// The members are built before the constructor body runs, so the session is already open on root_
// when the files and links appear. session_ must stay declared after root_, because its
// initialiser reads root_.path(); it is also destroyed first.
class ResolveAbsPath : public ::testing::Test {
 protected:
  ResolveAbsPath() {
    fs::create_directories(root_ / "src" / "deep");
    write_file(root_ / "src" / "main.cpp", "int main() {}\n");
    write_file(outside_ / "secret.txt", "s");
    fs::create_symlink(outside_.path(), root_ / "escape");         // a link out of the root
    fs::create_symlink(outside_ / "new.txt", root_ / "dangling");  // dangling, pointing out
    fs::create_symlink("src/main.cpp", root_ / "inside_link");     // a link that stays in
    // The target is relative to the folder holding the link, src/deep, so two steps up give the
    // root, and src/deep/up/src/main.cpp names src/main.cpp.
    fs::create_symlink("../..", root_ / "src" / "deep" / "up");    // back to the root
    // l2 does not exist yet at this point. Creating a symbolic link does not check its target,
    // which is also what lets loop_a and loop_b point at each other.
    fs::create_symlink("l2", root_ / "l1");                        // a link to a link out
    fs::create_symlink(outside_ / "secret.txt", root_ / "l2");
    fs::create_symlink("loop_b", root_ / "loop_a");
    fs::create_symlink("loop_a", root_ / "loop_b");
  }

  // The temporary folder may itself be reached through a link, while resolved paths are canonical,
  // so expected values are built from this path and not from root_.path().
  fs::path canonical_root() const { return fs::canonical(root_.path()); }

  TempDir root_;
  TempDir outside_;
  SessionFixture session_{root_.path()};
};

TEST_F(ResolveAbsPath, PathsInsideTheRootResolve) {
  const fs::path r = canonical_root();
  EXPECT_EQ(resolve_abs_path("src/main.cpp"), r / "src" / "main.cpp");
  EXPECT_EQ(resolve_abs_path("./src/../src/main.cpp"), r / "src" / "main.cpp");
  EXPECT_EQ(resolve_abs_path("inside_link"), r / "src" / "main.cpp");
  EXPECT_EQ(resolve_abs_path("src/deep/up/src/main.cpp"), r / "src" / "main.cpp");
  // None of these three names exists. The missing tail is kept as given, so a path can be resolved
  // before its file is created.
  EXPECT_EQ(resolve_abs_path("new/dir/file.txt"), r / "new" / "dir" / "file.txt");
  EXPECT_EQ(resolve_abs_path((r / "src").string()), r / "src");
  EXPECT_EQ(resolve_abs_path("."), r);
  EXPECT_EQ(resolve_abs_path(""), r);
}

TEST_F(ResolveAbsPath, PathsThatLeaveTheRootAreRefused) {
  // Links must be followed before ".." is applied. In src/deep/up/../x, "up" leads to the root and
  // ".." then climbs above it; cancelling the two as text would give src/deep/x and accept the
  // path. A missing name followed by ".." must not stop later links from being followed either, as
  // in missing/../l1, which ends outside through l2.
  const std::vector<std::string> paths = {"../x",
                                          "src/../../x",
                                          "/etc/passwd",
                                          "escape/secret.txt",
                                          "dangling",
                                          "src/deep/up/../x",
                                          "missing/../escape/secret.txt",
                                          "src/main.cpp/x/../../../escape/secret.txt",
                                          "missing/../l1",
                                          (outside_ / "secret.txt").string()};
  for (const std::string& path : paths) {
    try {
      resolve_abs_path(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const OutsideProjectRootError& e) {
      // The exception carries the path exactly as the caller gave it, not its resolved form, and
      // the message is built from the same text.
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(std::string(e.what()), path + " is outside the project root");
    }
  }
}

TEST_F(ResolveAbsPath, LinkCyclesFail) {
  // A cycle has no final target to compare with the root, so the failure is a system error and not
  // a refusal.
  EXPECT_THROW(resolve_abs_path("loop_a/x"), std::system_error);
}

TEST_F(ResolveAbsPath, AnExplicitRootIsUsedInsteadOfTheSession) {
  // The session's root has no secret.txt at its top, so the expected path can only come from the
  // root passed in.
  EXPECT_EQ(resolve_abs_path("secret.txt", outside_.path()),
            fs::canonical(outside_ / "secret.txt"));
  EXPECT_THROW(resolve_abs_path("../x", outside_.path()), OutsideProjectRootError);
}

// What resolving `path` gave: the path, or the kind of failure.
std::string outcome(const std::function<std::filesystem::path()>& resolve) {
  try {
    return "path " + resolve().string();
  } catch (const OutsideProjectRootError& e) {
    return std::string("outside: ") + e.what();
  } catch (const std::system_error&) {
    return "system error";
  }
}

TEST_F(ResolveAbsPath, AResolverAnswersAsResolveAbsPathWithTheStatus) {
  const fs::path r = canonical_root();
  const std::string root_name = r.filename().string();
  // above/<root name>/src/main.cpp leaves the root through the link and comes back by name, and
  // escape/back does the same through two links.
  fs::create_symlink(r.parent_path(), root_ / "above");  // out of the root, and back in
  fs::create_symlink(r, outside_ / "back");
  const std::vector<std::string> paths = {"src/main.cpp",
                                          "src/deep/up/src/main.cpp",
                                          "inside_link",
                                          "src",
                                          "src/deep/",
                                          ".",
                                          "",
                                          "src/missing",
                                          "src/main.cpp/x",
                                          "missing/x",
                                          "l1",
                                          "dangling",
                                          "../x",
                                          "escape/secret.txt",
                                          "escape/missing",
                                          "escape/back/src/main.cpp",
                                          "escape/back",
                                          "above/" + root_name + "/src/main.cpp",
                                          "above/" + root_name,
                                          "above/x",
                                          "loop_a/x",
                                          "loop_a",
                                          "/etc/passwd",
                                          (r / "src" / "main.cpp").string()};
  PathResolver shared(root_.path());  // its folder memory carries from one path to the next
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const std::string expected = outcome([&] { return resolve_abs_path(path); });
    PathResolver fresh(root_.path());
    // The shared resolver has seen the earlier paths and the fresh one has seen none, so a wrong
    // answer caused by remembered folders shows up as a difference between them.
    for (PathResolver* resolver : {&shared, &fresh}) {
      PathResolver::Resolved got;
      // The assignment inside the lambda keeps the whole result for the status checks below, while
      // outcome only sees the path.
      EXPECT_EQ(outcome([&] { return (got = resolver->resolve(path)).abs_path; }), expected);
      if (!expected.starts_with("path ")) continue;
      struct stat st {};
      // A path can resolve although nothing is there. For src/missing, stat fails with ENOENT, and
      // the resolver must report that same number in error.
      const int error = ::stat(got.abs_path.c_str(), &st) == 0 ? 0 : errno;
      EXPECT_EQ(got.error, error);
      // After a failed stat, st holds no file's data, so inode and mode are compared on success
      // only.
      if (error == 0) {
        EXPECT_EQ(got.status.st_ino, st.st_ino);
        EXPECT_EQ(got.status.st_mode, st.st_mode);
      }
    }
  }
}

// With the home folder as the project, the user's own settings are still never reached: by name,
// by its backup's name, through a link, as a hard link elsewhere in the project, nor created
// where it is missing; the rest of the home folder resolves as any project.
TEST(UserOwnSettings, AreRefusedWhateverTheProjectRoot) {
  TempDir home;
  testing::ScopedEnv env;
  // HOME is set before the session is made, so the session starts with the temporary folder as the
  // home folder.
  env.set("HOME", home.path().string());
  SessionFixture session(home.path());
  const fs::path settings = home / ".vilmep.json";
  write_file(settings, R"({"login": {"token": "secret"}})");
  write_file(home / "notes.txt", "n");
  fs::create_symlink(".vilmep.json", home / "settings_link");
  fs::create_directories(home / "sub");
  // A hard link has its own name and no target to follow; only the identity of the file itself
  // ties sub/copy.json to the settings.
  fs::create_hard_link(settings, home / "sub" / "copy.json");
  const std::vector<std::string> paths = {".vilmep.json",   "./.vilmep.json", ".vilmep.json.bak",
                                          "settings_link",  "sub/copy.json",  "sub/../.vilmep.json",
                                          settings.string()};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_THROW(resolve_abs_path(path), UserOwnFileError);
    PathResolver resolver(home.path());
    EXPECT_THROW(resolver.resolve(path), UserOwnFileError);
  }
  EXPECT_EQ(resolve_abs_path("notes.txt"), fs::canonical(home / "notes.txt"));
  fs::remove(settings);
  // The second name goes too, so no file with the settings' content is left and the refusal below
  // must rest on the path alone.
  fs::remove(home / "sub" / "copy.json");
  EXPECT_THROW(resolve_abs_path(".vilmep.json"), UserOwnFileError);
}

}  // namespace
}  // namespace vilmep
