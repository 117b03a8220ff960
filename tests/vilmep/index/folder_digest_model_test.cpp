// The folder model of the folder-summary run (keys, display paths, folders of a file list,
// touched folders, change sets) and its children-first scheduling.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/index/folder_digest_internal.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::folder_digest_internal {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// Keeps the set's own order, so the comparisons below also check how folders sort.
Texts texts(const FolderSet& folders) {
  Texts out;
  for (const FolderPath& f : folders)
    out.push_back(f.text());
  return out;
}

// Each spelling of the root has no database key but is displayed as "./". Other paths lose leading
// and doubled slashes and "." parts and gain one trailing slash, while ".." stays as written and
// is not resolved.
TEST(FolderDigestModel, KeysAndDisplayPaths) {
  const struct {
    const char* path;
    std::optional<std::string> key;
    const char* display;
  } cases[] = {
      {"", std::nullopt, "./"},
      {".", std::nullopt, "./"},
      {"./", std::nullopt, "./"},
      {"/", std::nullopt, "./"},
      {"src", "src/", "src/"},
      {"src/lib/", "src/lib/", "src/lib/"},
      {"./src//lib/.", "src/lib/", "src/lib/"},
      {"/src/lib", "src/lib/", "src/lib/"},
      {"a/../b", "a/../b/", "a/../b/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_rel_path_for_db(std::string(c.path)), c.key) << c.path;
    EXPECT_EQ(format_folder_path(FolderPath(c.path)), c.display) << c.path;
  }
  EXPECT_EQ(FolderPath("./src//lib/."), FolderPath("src/lib"));
  // Folders sort by their text: '-' (0x2D) comes before '/' (0x2F), and '/' before '0' (0x30). An
  // order by path components would put a/b ahead of a-b.
  EXPECT_LT(FolderPath("a-b"), FolderPath("a/b"));
  EXPECT_LT(FolderPath("a/b"), FolderPath("a0"));
}

TEST(FolderDigestModel, FoldersFilesAndChildrenOfAFileList) {
  const auto [folders, files] =
      collect_folder_data({"src/a.txt", "docs/guide/x.md", "README.md", "./src/b.txt"});
  // docs holds no file itself but is listed as the parent of docs/guide, and the root is included
  // too.
  EXPECT_EQ(texts(folders), (Texts{".", "docs", "docs/guide", "src"}));
  EXPECT_EQ(files.at(FolderPath()), Texts{"README.md"});
  // The file names keep their given spelling, "./" included; only the folder they are filed under
  // is normalised.
  EXPECT_EQ(files.at(FolderPath("src")), (Texts{"src/a.txt", "./src/b.txt"}));
  EXPECT_FALSE(files.contains(FolderPath("docs")));

  const FolderChildren children = build_folder_children(folders);
  // Only direct children are listed, so docs/guide does not show up under the root.
  EXPECT_EQ(children.at(FolderPath()),
            (std::vector<FolderPath>{FolderPath("docs"), FolderPath("src")}));
  // A folder without subfolders, or above without files, has no entry at all; look it up with
  // contains, as at() would throw.
  EXPECT_FALSE(children.contains(FolderPath("src")));
  // One child is enough to make a folder non-empty; a folder that neither map knows counts as
  // empty.
  EXPECT_FALSE(folder_is_empty(FolderPath("docs"), files, children));
  EXPECT_TRUE(folder_is_empty(FolderPath("docs/guide/deeper"), files, children));

  // The root exists even for an empty file list.
  const auto [only_root, no_files] = collect_folder_data({});
  EXPECT_EQ(texts(only_root), Texts{"."});
  EXPECT_TRUE(no_files.empty());
}

TEST(FolderDigestModel, FoldersTouchedByNewAndDeletedFiles) {
  const FolderSet tracked{FolderPath(), FolderPath("src"), FolderPath("src/lib"),
                          FolderPath("doc")};
  // An absent list and an empty one differ: with both absent every tracked folder is affected,
  // with both empty none is. Otherwise the result is the union of the files' folders and their
  // ancestors, limited to tracked ones. So gone/x.txt yields only the root, because gone is not
  // tracked.
  const struct {
    const char* name;
    FileList new_files;
    FileList deleted_files;
    Texts expected;
  } cases[] = {
      {"both absent: all", std::nullopt, std::nullopt, {".", "doc", "src", "src/lib"}},
      {"both empty: none", Texts{}, Texts{}, {}},
      {"new file and its ancestors", Texts{"src/lib/a.txt"}, std::nullopt, {".", "src", "src/lib"}},
      {"deleted file of a vanished folder", std::nullopt, Texts{"gone/x.txt"}, {"."}},
      {"both lists", Texts{"doc/a.md"}, Texts{"src/b.txt"}, {".", "doc", "src"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(affected_ancestor_folders(c.new_files, c.deleted_files, tracked)), c.expected)
        << c.name;
  }
}

TEST(FolderDigestModel, ChangeSetOfAFolder) {
  const FolderChildren children{
      {FolderPath("src"), {FolderPath("src/lib"), FolderPath("src/util")}}};
  // Only direct files of src count as its own, so src/lib/b.txt and README.md are not among the
  // modified ones. A deleted file further down marks its top subfolder as deleted if src no longer
  // has that child: src/old has three such files and is reported once, while src/lib still exists
  // and is not.
  const FolderChanges changes = stage1_folder_changes(
      FolderPath("src"), children, {"src/a.txt", "src/lib/b.txt", "README.md"},
      Texts{"src/c.txt", "src/old/x.txt", "src/old/y.txt", "src/lib/z.txt", "src/old/deep/w.txt",
            "src/new/q.txt"},
      {"src/lib/"});
  EXPECT_EQ(changes.modified_in_folder, Texts{"src/a.txt"});
  EXPECT_EQ(changes.deleted_in_folder, Texts{"src/c.txt"});
  EXPECT_EQ(changes.updated_subfolders_in_folder, Texts{"src/lib/"});
  // In sorted order, although src/old comes first in the input.
  EXPECT_EQ(changes.deleted_subfolders_in_folder, (Texts{"src/new/", "src/old/"}));
  EXPECT_TRUE(stage1_folder_changes(FolderPath("src"), children, {}, std::nullopt, {}).empty());
}

TEST(FolderDigestModel, SymbolicLinkFolders) {
  vilmep::testing::TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The target does not exist, yet the folder has to count as a link, so the check must look at
  // the link itself and not follow it.
  fs::create_directory_symlink(dir.path() / "missing", dir.path() / "dangling");
  EXPECT_TRUE(is_symlink_folder(dir.path(), FolderPath("link")));
  EXPECT_TRUE(is_symlink_folder(dir.path(), FolderPath("dangling")));
  EXPECT_FALSE(is_symlink_folder(dir.path(), FolderPath("real")));
  EXPECT_FALSE(is_symlink_folder(dir.path(), FolderPath("absent")));
  EXPECT_FALSE(is_symlink_folder(dir.path(), FolderPath()));
}

// ---- Scheduling ----

struct ModelRecorder {
  std::vector<std::string> handled;  // "<folder>(<child>=<outcome>,...)" in call order
  // Folders whose handler throws; they are still recorded first.
  std::set<std::string> failing;

  FolderHandler handler() {
    // The handler points back at this recorder, which therefore has to outlive the run. The lambda
    // only forwards: the coroutine takes its arguments by value, so its frame owns them.
    return [this](FolderPath folder, FolderOutcomes children) {
      return handle(this, folder, children);
    };
  }
  static aio::Awaitable<bool> handle(ModelRecorder* self, FolderPath folder,
                                     FolderOutcomes children) {
    // Gives way before recording, so sibling tasks can interleave and a run that did not wait for
    // children would show up.
    co_await aio::yield_now();
    std::string line = folder.text() + "(";
    for (const auto& [child, outcome] : children)
      line += child.text() + "=" + (outcome ? "1" : "0") + ",";
    self->handled.push_back(line + ")");
    if (self->failing.contains(folder.text())) throw std::runtime_error("failed " + folder.text());
    // Returning false is an outcome, not an error: the parent of a/z still runs and sees "a/z=0".
    // Throwing is what stops a parent.
    co_return folder.text() != "a/z";
  }
};

FolderChildren tree_of(const Texts& files) {
  return build_folder_children(collect_folder_data(files).first);
}

TEST(FolderDigestSchedule, ChildrenFirstEachFolderOnce) {
  ModelRecorder rec;
  const FolderChildren tree = tree_of({"a/z/1", "a/b/c/2", "a/3", "e/4"});
  // a/b is a target itself and also lies below the target a, yet it has to run only once.
  std::vector<FolderPath> targets{FolderPath("a"), FolderPath("a/b")};
  // Nothing exists under this path, so no folder can be taken for a symbolic link.
  const FolderOutcomes outcomes =
      aio::run(run_dependency_tasks(targets, tree, rec.handler(), fs::path("/nonexistent")));
  // a/b/c before a/b; a/b and a/z before a; e is neither a target nor below one.
  ASSERT_EQ(rec.handled.size(), 4u);
  EXPECT_EQ(rec.handled.back(), "a(a/b=1,a/z=0,)");
  const auto pos = [&](const std::string& line) {
    return std::find(rec.handled.begin(), rec.handled.end(), line) - rec.handled.begin();
  };
  // find gives the end position for an absent line, so the comparison also fails if the child
  // never ran.
  EXPECT_LT(pos("a/b/c()"), pos("a/b(a/b/c=1,)"));
  EXPECT_LT(pos("a/z()"), pos("a(a/b=1,a/z=0,)"));
  // Outcomes cover the folders below the targets too, here a/b/c and a/z, with the first target in
  // front.
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes.front().first, FolderPath("a"));
  EXPECT_TRUE(aio::run(run_dependency_tasks({}, tree, rec.handler(), fs::path("/"))).empty());
}

// a never runs, since two of its children failed. Their sibling a/d and the unrelated e still
// finish before the error is thrown, and of the two errors the one from a/b is reported although e
// is the first target.
TEST(FolderDigestSchedule, AFailedChildFailsItsAncestorsOnly) {
  ModelRecorder rec;
  rec.failing = {"a/b", "a/c"};
  const FolderChildren tree = tree_of({"a/b/1", "a/c/2", "a/d/3", "e/4"});
  std::vector<FolderPath> targets{FolderPath("e"), FolderPath("a")};
  try {
    (void)aio::run(run_dependency_tasks(targets, tree, rec.handler(), fs::path("/nonexistent")));
    ADD_FAILURE() << "expected the first failed child's error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed a/b");
  }
  // Sorted because these folders do not depend on each other and may run in any order.
  std::sort(rec.handled.begin(), rec.handled.end());
  EXPECT_EQ(rec.handled, (Texts{"a/b()", "a/c()", "a/d()", "e()"}));
}

TEST(FolderDigestSchedule, ALinkFolderHasNoChildren) {
  vilmep::testing::TempDir dir;
  fs::create_directories(dir.path() / "real/sub");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  ModelRecorder rec;
  // The file list gives link a child, sub, but on disk link is a symbolic link. Its handler has to
  // run with no children, and link/sub not at all.
  const FolderChildren tree = tree_of({"link/sub/1", "real/sub/1"});
  std::vector<FolderPath> targets{FolderPath("link")};
  (void)aio::run(run_dependency_tasks(targets, tree, rec.handler(), dir.path()));
  EXPECT_EQ(rec.handled, Texts{"link()"});
}

// a/b waits for ever; cancelling the run must reach it and never call a's handler.
struct Blocker {
  aio::Event started;
  aio::Event never;
  std::vector<std::string> handled;
  int unwound = 0;

  // Lives on the coroutine's stack, so its destructor runs when cancellation unwinds the handler;
  // the count shows that the cancel reached it.
  struct Unwind {
    int* count;
    ~Unwind() { ++*count; }
  };
  static aio::Awaitable<bool> handle(Blocker* self, FolderPath folder, FolderOutcomes) {
    self->handled.push_back(folder.text());
    if (folder.text() != "a/b") co_return true;
    Unwind unwind{&self->unwound};
    // Set only after the guard exists, so whoever waits for this event knows that a later cancel
    // will be counted.
    self->started.set();
    co_await self->never.wait();
    co_return true;
  }
  static aio::Awaitable<void> scenario(Blocker* self) {
    // A named local, so it stays alive until the run has been awaited below.
    FolderHandler handler = [self](FolderPath folder, FolderOutcomes children) {
      return handle(self, std::move(folder), std::move(children));
    };
    std::vector<FolderPath> targets{FolderPath("a")};
    aio::Task<FolderOutcomes> run = aio::spawn(run_dependency_tasks(
        targets, tree_of({"a/b/1", "a/c/2"}), handler, fs::path("/nonexistent")));
    // Without this wait the cancel could arrive before the handler of a/b had begun, and nothing
    // would be unwound.
    co_await self->started.wait();
    run.cancel();
    bool cancelled = false;
    try {
      (void)co_await run;
    } catch (const aio::Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  }
};

TEST(FolderDigestSchedule, CancellingTheRunReachesEveryTask) {
  Blocker blocker;
  aio::run(Blocker::scenario(&blocker));
  EXPECT_EQ(blocker.unwound, 1);
  std::sort(blocker.handled.begin(), blocker.handled.end());
  // a is absent because a/b never finished; a/c had already been handled.
  EXPECT_EQ(blocker.handled, (Texts{"a/b", "a/c"}));
}

TEST(FolderDigestSchedule, ChildrenSucceededWhenOkOrStillStored) {
  const FolderOutcomes children{{FolderPath("a/b"), true}, {FolderPath("a/c"), false}};
  // a/c failed, but its key is among the stored ones, so the parent can still go ahead. In the
  // next check only a/b is stored, so the failure of a/c counts. No children at all counts as
  // success.
  EXPECT_TRUE(stage1_children_succeeded(children, {"a/c/"}));
  EXPECT_FALSE(stage1_children_succeeded(children, {"a/b/"}));
  EXPECT_TRUE(stage1_children_succeeded({}, {}));
}

}  // namespace
}  // namespace vilmep::folder_digest_internal
