// The folder-summary run end to end on a real index file in a temporary project, with scripted
// models: rows written children first, the regeneration decision, retries, the final sweep and
// the clean-up of rows of folders that are gone.
#include "vilmep/index/folder_digest.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/folder_digest_internal.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/index/folder_digest_test_support.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using folder_digest_test::read_folder_rows;
using folder_digest_test::ScriptedModels;
using folder_digest_test::write_summary_rows;
using Rows = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

// Runs folder_digest against an index database in a temporary project, with callbacks standing in
// for the models. The fixture seeds file summaries, a test may add folder rows, and the run's
// effects are read back from its return value, the stored rows, the prompts, the console and the
// log. The label built here ties each prompt to its folder, so one callback can answer by folder
// and the tests can check the order of calls. A ScriptedModels must be in place before the run
// that calls models, because it swaps the session's providers.
std::string prompt_folder(const std::string& prompt) {
  const std::string marker = " summary request for ";
  const std::size_t at = prompt.find(marker);
  if (at != std::string::npos) {
    const std::size_t from = at + marker.size();
    // Ends the name at a full stop plus line feed, not at the first full stop, so a folder name
    // that contains dots comes back whole.
    return prompt.substr(from, prompt.find(".\n", from) - from);
  }
  // A decision prompt lacks the marker and names its folder in the first pair of single quotes:
  // "folder 'a/b/':" gives "decide a/b/". The prefix keeps it apart from a summary request for the
  // same folder.
  const std::size_t from = prompt.find('\'') + 1;
  return "decide " + prompt.substr(from, prompt.find('\'', from) - from);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A project with a/x.txt, a/b/y.txt, top.txt and d, a link to a/b, listed as d/y.txt.
class FolderDigestRun : public ::testing::Test {
 protected:
  // Only folders and the link are created on disk. The files exist just as entries in the project
  // list and, for two of them, as summary rows; top.txt and d/y.txt have no row.
  FolderDigestRun() : session_(dir_.path(), &app_) {
    fs::create_directories(dir_.path() / "a/b");
    fs::create_directory_symlink(dir_.path() / "a/b", dir_.path() / "d");
    session_.store.project.project_files = {"top.txt", "a/x.txt", "a/b/y.txt", "d/y.txt"};
    aio::run(
        write_summary_rows(dir_.path(), {{"a/x.txt", "Ex file."}, {"a/b/y.txt", "Why file."}}, {}));
  }

  // An absent list and an empty one mean different things to the run: two absent lists cover the
  // whole project, while an empty list says that nothing changed. The null pointer means that the
  // test hands in no database of its own.
  Texts run(FileList new_files, FileList deleted_files) {
    FolderDigestOptions options;
    // Replaces the pause between retries with one that records its length and returns at once, so
    // the retry test takes no real time and can check the exact delays.
    options.backoff_sleep = [this](std::chrono::seconds delay) -> aio::Awaitable<void> {
      sleeps_.push_back(static_cast<int>(delay.count()));
      co_return;
    };
    return aio::run(
        folder_digest(std::move(new_files), std::move(deleted_files), nullptr, options));
  }
  Rows rows() { return aio::run(read_folder_rows(dir_.path())); }
  // Gives each printed line as "style:text" and empties the record, so a second call would show
  // only what was printed in between.
  Texts console() {
    Texts lines;
    for (const auto& p : app_.printed)
      lines.push_back(p.style + ":" + p.text);
    app_.printed.clear();
    return lines;
  }

  // Order matters: session_ is built from the path of dir_ and the address of app_, so both must
  // be declared before it. Destruction runs in reverse, which ends the session first.
  vilmep::testing::TempDir dir_;
  vilmep::testing::FakeTerminalApp app_;
  vilmep::testing::SessionFixture session_;
  std::vector<int> sleeps_;
};

TEST_F(FolderDigestRun, FirstRunWritesChildrenFirstAndSkipsLinks) {
  ScriptedModels models([](const std::string& prompt) {
    return json::Json::array({"Summary of " + prompt_folder(prompt) + "\n"});
  });
  vilmep::testing::LogCapture log;
  // The result names every folder that was considered, not just those written: ./ and d/ are in
  // it, yet neither gets a prompt or a row.
  EXPECT_EQ(run(std::nullopt, std::nullopt), (Texts{"./", "a/", "a/b/", "d/"}));
  Texts link_lines;
  for (const std::string& line : log.lines()) {
    // The space before d/ keeps paths that merely end in d/ out. The cut at " after " drops the
    // tail of a line, so it can't disturb the exact comparison.
    if (contains(line, " d/")) link_lines.push_back(line.substr(0, line.find(" after ")));
  }
  EXPECT_EQ(link_lines,
            (Texts{"INFO Stage 1 start for d/", "INFO Stage 1 ignoring symlink target d/",
                   "INFO Stage 1 skipped for d/"}));

  // The scripted answers end in a line feed and the rows don't, so the summary is trimmed before
  // it is stored.
  EXPECT_EQ(rows(), (Rows{{"a/", "Summary of a/"}, {"a/b/", "Summary of a/b/"}}));
  Texts folders;
  for (const std::string& p : models.prompts)
    folders.push_back(prompt_folder(p));
  // The parent has to come second because its prompt quotes the summary just written for a/b/, as
  // the check of the second prompt shows.
  EXPECT_EQ(folders, (Texts{"a/b/", "a/"}));
  EXPECT_TRUE(contains(models.prompts[0], "\nFile a/b/y.txt: Why file.\n"));
  EXPECT_TRUE(
      contains(models.prompts[1], "\nFile a/x.txt: Ex file.\nSubfolder a/b/: Summary of a/b/\n"));
  EXPECT_EQ(console(),
            (Texts{"bold:\nFolders to (re)index:\n", "white:Indexed: a/b/", "white:Indexed: a/"}));
}

TEST_F(FolderDigestRun, ProgressLinesShowOddNamesOnOneLine) {
  fs::create_directories(dir_.path() / "l\nf");
  // Replaces the fixture's list, so the folder with the line feed in its name is the only one to
  // be indexed.
  session_.store.project.project_files = {"l\nf/x.txt"};
  aio::run(write_summary_rows(dir_.path(), {{"l\nf/x.txt", "Ex file."}}, {}));
  ScriptedModels models([](const std::string&) { return json::Json::array({"Summary"}); });
  run(std::nullopt, std::nullopt);
  // The doubled backslash is one backslash in the output: the line feed is shown as an escape
  // inside quotes, and the progress entry stays on one line.
  EXPECT_EQ(console(), (Texts{"bold:\nFolders to (re)index:\n", "white:Indexed: 'l\\nf/'"}));
}

// With a row already stored, a changed file leads to a question before any rewrite. A "no" for
// a/b/ leaves a/ without changes of its own or an updated subfolder, so a/ is dropped without a
// question, though both folders are still returned.
TEST_F(FolderDigestRun, DecisionNoKeepsTheFolderAndSkipsItsParent) {
  aio::run(write_summary_rows(dir_.path(), {}, {{"a/", "Old a."}, {"a/b/", "Old b."}}));
  vilmep::testing::LogCapture log;
  // The spaces, the capital and the full stop check that the answer is normalised before it is
  // read as a "no".
  ScriptedModels models([](const std::string&) { return json::Json::array({" No. "}); });
  EXPECT_EQ(run(Texts{"a/b/y.txt"}, Texts{}), (Texts{"a/", "a/b/"}));

  // Stops the test here on a mismatch, since the next check reads the first prompt and would run
  // past the end of an empty list.
  ASSERT_EQ(models.prompts.size(), 1u);
  EXPECT_TRUE(contains(models.prompts[0],
                       "Current summary for folder 'a/b/':\nOld b.\n\nChanges in this folder:\n"
                       "Modified files:\n- a/b/y.txt: Why file.\n\n"));
  EXPECT_EQ(rows(), (Rows{{"a/", "Old a."}, {"a/b/", "Old b."}}));
  EXPECT_EQ(console(), Texts{});
  const Texts lines = log.lines();
  // Each line must appear whole, but their order isn't checked. Both lines about a/ are logged
  // although the single prompt was for a/b/.
  for (const char* expected :
       {"INFO Folder update decision: no.",
        "INFO Stage 1 skipping a/b/: LLM decided update is not necessary",
        "INFO Stage 1 skipping a/: no direct changes and no updated subfolders",
        "INFO Stage 1 skipping a/: LLM decided update is not necessary"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  }
}

TEST_F(FolderDigestRun, DecisionYesRewritesTheFolderAndAsksItsParent) {
  aio::run(write_summary_rows(dir_.path(), {}, {{"a/", "Old a."}, {"a/b/", "Old b."}}));
  ScriptedModels models([](const std::string& prompt) {
    const std::string folder = prompt_folder(prompt);
    // Answers both kinds of prompt. The "yes" is in capitals with words after it, so the run must
    // accept more than the bare word.
    return json::Json::array({folder.starts_with("decide") ? "YES, it changed" : "New " + folder});
  });
  EXPECT_EQ(run(Texts{"a/b/y.txt"}, std::nullopt), (Texts{"a/", "a/b/"}));

  Texts folders;
  for (const std::string& p : models.prompts)
    folders.push_back(prompt_folder(p));
  EXPECT_EQ(folders, (Texts{"decide a/b/", "a/b/", "decide a/", "a/"}));
  // The parent is asked with the child's new text, not "Old b.", so a/b/ must be finished before
  // the question for a/ is put together.
  EXPECT_TRUE(contains(models.prompts[2],
                       "Changes in this folder:\nUpdated subfolders:\n"
                       "- a/b/: New a/b/\n\n"));
  EXPECT_EQ(rows(), (Rows{{"a/", "New a/"}, {"a/b/", "New a/b/"}}));
}

TEST_F(FolderDigestRun, FailingFolderIsRetriedThenSkippedWithItsParent) {
  ScriptedModels models([](const std::string& prompt) {
    if (prompt_folder(prompt) == "a/b/") throw std::runtime_error("model down");
    return json::Json::array({"Fine " + prompt_folder(prompt)});
  });
  vilmep::testing::LogCapture log;
  // Nothing is returned even though a/ gets a row below: that row comes from the sweep, whose work
  // isn't part of the result.
  EXPECT_EQ(run(Texts{"a/b/y.txt"}, std::nullopt), Texts{});

  // Stage 1: three attempts for a/b/, a/ skipped; the sweep tries a/b/ again, then summarises
  // a/ without the missing subfolder.
  EXPECT_EQ(sleeps_, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(rows(), (Rows{{"a/", "Fine a/"}}));
  const Texts lines = log.lines();
  const auto count = [&](const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count("WARNING Attempt 3 for a/b/ failed: model down"), 2);
  EXPECT_EQ(count("ERROR Giving up on a/b/ after 3 attempts"), 2);
  // Once only: stage 1 holds the parent back when a child fails, whereas the sweep goes on and
  // writes it.
  EXPECT_EQ(count("INFO Stage 1 skipping a/ because child generation failed"), 1);
  EXPECT_EQ(count("ERROR Stage 2 failed to summarise a/b/"), 1);
  EXPECT_EQ(count("INFO Missing folder summary for a/b/ treated as absent"), 1);
}

TEST_F(FolderDigestRun, CleanUpDeletesRowsOfFoldersThatAreGone) {
  aio::run(write_summary_rows(dir_.path(), {},
                              {{"a/", "A."},
                               {"a/b/", "B."},
                               {"gone/", "G."},
                               {"./a/b/", "Dup."},
                               {"a", "No slash."},
                               {"", "Empty key."},
                               {"d/", "Link row."}}));
  ScriptedModels models([](const std::string&) { return json::Json::array({"Unused"}); });
  // The one deleted file lay in a folder that no longer exists, and a/ and a/b/ already have rows,
  // so there is nothing to summarise and only the clean-up acts.
  EXPECT_EQ(run(Texts{}, Texts{"gone/z.txt"}), Texts{});

  EXPECT_TRUE(models.prompts.empty());
  // The key without a slash and the one starting with ./ go along with gone/. The empty key stays,
  // and so does d/, although a link gets no summary of its own.
  EXPECT_EQ(rows(), (Rows{{"", "Empty key."}, {"a/", "A."}, {"a/b/", "B."}, {"d/", "Link row."}}));
}

TEST_F(FolderDigestRun, ModelCallsRunInParallelWithinTheLimit) {
  // More sibling folders than permits: every call waits until all permits are in use, which
  // happens only when the calls run in parallel, and no more than that ever run at once.
  const std::size_t folders = max_ai_workers() + 5;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < folders; ++i)
    files.push_back("many/f" + std::to_string(i) + "/x.txt");
  session_.store.project.project_files = files;
  ScriptedModels models([](const std::string&) { return json::Json::array({"S."}); });
  // If fewer calls than this ran together, the waiting ones would never be released and the run
  // would not end. Once released the event stays set, so the later, lone call for many/ passes
  // straight through.
  models.hold_until_in_flight = max_ai_workers();
  (void)run(std::nullopt, std::nullopt);
  // One row for each sibling and one for their parent many/.
  EXPECT_EQ(rows().size(), folders + 1);
  EXPECT_EQ(models.max_in_flight, max_ai_workers());
}

TEST_F(FolderDigestRun, EmptyFolderGetsThePlaceholderQuietly) {
  ScriptedModels models([](const std::string&) { return json::Json::array({"Unused"}); });
  aio::run([](fs::path root) -> aio::Awaitable<void> {
    DB db((root / SUMMARIES_DB).string());
    co_await db.start_writer();
    auto run = std::make_shared<folder_digest_internal::FolderRun>(2);
    // The run keeps a plain pointer, so db must outlive it; db is declared first and therefore
    // destroyed last.
    run->db = &db;
    run->project_root = root;
    co_await folder_digest_internal::handle_stage2_folder(
        run, folder_digest_internal::FolderPath("lone"));
    // The folder is passed without a slash but recorded as "lone/", the same form as the stored
    // keys.
    EXPECT_EQ(run->known_summaries, std::set<std::string>{"lone/"});
    (void)co_await db.flush_and_close();
  }(dir_.path()));
  EXPECT_TRUE(models.prompts.empty());
  EXPECT_EQ(rows(), (Rows{{"lone/", "Empty folder"}}));
  EXPECT_EQ(console(), Texts{});
}

TEST_F(FolderDigestRun, AFailedStepIsLoggedAndPassedOnAfterTheClose) {
  // The index database cannot be opened where a file stands in for its folder.
  fs::remove_all(dir_.path() / VILMEP_DIR);
  std::ofstream(dir_.path() / VILMEP_DIR) << "not a folder";
  vilmep::testing::LogCapture log;
  EXPECT_THROW(run(std::nullopt, std::nullopt), OwnFileError);
  ASSERT_FALSE(log.lines().empty());
  EXPECT_TRUE(log.lines().back().starts_with("ERROR Problem generating folder summaries.\n"))
      << log.lines().back();

  // A database the caller hands in is closed by the run, after success too.
  fs::remove(dir_.path() / VILMEP_DIR);
  aio::run(write_summary_rows(dir_.path(), {}, {}));
  ScriptedModels models([](const std::string&) { return json::Json::array({"S."}); });
  aio::run([](fs::path root) -> aio::Awaitable<void> {
    DB db((root / SUMMARIES_DB).string());
    const Texts done = co_await folder_digest(Texts{}, std::nullopt, &db);
    // No change was reported, so the result is empty, yet the sweep still fills in the folders
    // that have no row, as the final check shows.
    EXPECT_EQ(done, Texts{});
    bool closed = false;
    // A query on a closed database throws, which is how the test sees that the run closed the one
    // it was given.
    try {
      (void)co_await db.fetch_all("SELECT 1");
    } catch (const DBClosedError&) {
      closed = true;
    }
    EXPECT_TRUE(closed);
  }(dir_.path()));
  EXPECT_EQ(rows(), (Rows{{"a/", "S."}, {"a/b/", "S."}}));
}

}  // namespace
}  // namespace vilmep
