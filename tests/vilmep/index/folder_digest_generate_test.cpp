// Folder-summary generation: the prompts, the clean-up of replies, the packing of context entries
// into token-bounded chunks, the model call's failures, and the stored-summary reads it uses.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/folder_digest_internal.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/index/folder_digest_test_support.hpp"

namespace vilmep::folder_digest_internal {
namespace {

using folder_digest_test::ScriptedModels;
using Texts = std::vector<std::string>;

// Compares the whole text, so a change of wording, spacing or line break in the prompt has to be
// repeated here.
TEST(FolderDigestText, SummaryPromptIsByteExact) {
  EXPECT_EQ(build_summary_prompt("src/", "File src/a.c: Main.\nSubfolder src/x/: X.", 250, "final"),
            "\nYou are summarizing codebase folders.\n"
            "Stage: final summary request for src/.\n"
            "Summarize the overall purpose of this folder and its listed contents without listing "
            "individual files.\n"
            "File src/a.c: Main.\nSubfolder src/x/: X.\n"
            "Return a **single line** of text without newline characters and keep the response "
            "under 250 characters.\n");
  // The stage "draft" is worded as "intermediate", and an empty context becomes a visible
  // placeholder instead of a blank line.
  const std::string other = build_summary_prompt("./", "", 40, "draft");
  EXPECT_NE(other.find("Stage: intermediate summary request for ./.\n"), std::string::npos);
  EXPECT_NE(other.find("\nContext: [none provided]\n"), std::string::npos);
  EXPECT_NE(other.find("under 40 characters.\n"), std::string::npos);
}

// The length with three empty arguments pins the fixed part of the prompt in code points; the full
// comparison then shows where folder, old summary and changes go.
TEST(FolderDigestText, DecisionPromptIsByteExact) {
  EXPECT_EQ(text::cp_length(build_regeneration_prompt("", "", "")), 524u);
  EXPECT_EQ(build_regeneration_prompt("src/", "Old.", "Deleted files:\n- src/a.c"),
            "Current summary for folder 'src/':\nOld.\n\nChanges in this folder:\n"
            "Deleted files:\n- src/a.c\n\n"
            "Determine if the folder summary needs to be updated based on these criteria:\n"
            "1. Respond 'no' for trivial changes (e.g., internal refactorings, documentation, test "
            "updates) that do not alter the folder's overall function.\n"
            "2. Respond 'no' if new features or files are added but the folder's primary "
            "responsibility remains the same.\n"
            "3. Respond 'yes' ONLY if the folder's core purpose or primary responsibility has "
            "demonstrably changed.\n"
            "Respond with only 'yes' or 'no'.");
}

TEST(FolderDigestText, CleanSanitiseAndExtract) {
  // Runs of whitespace, including newlines, tabs and the no-break space U+00A0, shrink to one
  // space, and both ends are trimmed.
  EXPECT_EQ(clean_context_text("  one\n\n two\tthree\u00a0 "), "one two three");
  EXPECT_EQ(sanitize_summary(std::string(600, 'a')), std::string(500, 'a'));
  // The cut at 500 characters falls just after the space, and the trailing space is then removed,
  // which leaves 499. Trimming only before the cut would leave the space in.
  EXPECT_EQ(sanitize_summary(std::string(499, 'x') + " " + std::string(100, 'y')),
            std::string(499, 'x'));
  EXPECT_EQ(sanitize_summary("line one\nline two"), "line one line two");
  // Twelve characters with 5 as second argument are expected to give the first ten, so that
  // argument is no plain count of characters to keep. The cut falls before the first two-byte
  // character. With 0 nothing is kept.
  EXPECT_EQ(sanitize_summary(std::string(10, 'e') + "\u00e9\u00e9", 5), std::string(10, 'e'));
  EXPECT_EQ(sanitize_summary("abc", 0), "");

  // Empty and zero values are passed over: the first case skips "summary" and takes "content"
  // ahead of "text". An object with no usable field is returned whole as JSON, with non-ASCII
  // characters unescaped. A plain string keeps its padding, and null gives empty text.
  const struct {
    json::Json item;
    std::string text;
  } cases[] = {
      {json::Json::parse(R"({"summary": "", "content": "C", "text": "T"})"), "C"},
      {json::Json::parse(R"({"text": "T"})"), "T"},
      {json::Json::parse(R"({"summary": 0, "other": "\u00e9"})"),
       "{\"summary\": 0, \"other\": \"\u00e9\"}"},
      {json::Json("  padded  "), "  padded  "},
      {json::Json(nullptr), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(extract_llm_text(c.item), c.text) << c.item.dump();
}

// Turns a fixed list into a pull source. List and position are held by shared pointers, so copies
// of the source continue from one common position. The coroutine reads them through the lambda
// object, which therefore has to live until the awaited entry has arrived.
EntrySource entries_of(std::vector<ContextEntry> entries) {
  auto left = std::make_shared<std::vector<ContextEntry>>(std::move(entries));
  auto next = std::make_shared<std::size_t>(0);
  return [left, next]() -> aio::Awaitable<std::optional<ContextEntry>> {
    std::optional<ContextEntry> entry;
    // Once the list is used up the optional stays empty, on this and every later pull; that is the
    // end signal.
    if (*next < left->size()) entry = (*left)[(*next)++];
    co_return entry;
  };
}

// The model answers "S1", "S2", ... in call order; each prompt is recorded as
// "<stage>|<context block>".
struct PackingCase {
  const char* name;
  // Entry i has the text "e" plus i and claims this many tokens; the count is given, not measured,
  // so short texts can stand for large entries.
  std::vector<std::int64_t> tokens;
  Texts calls;
};

// Model requests need the session record.
class FolderDigestGenerate : public ::testing::Test {
 protected:
  // Declared before the session because the session is built from its path; members are
  // initialised in this order and destroyed in reverse.
  vilmep::testing::TempDir dir_;
  vilmep::testing::SessionFixture session_{dir_.path()};
};

// The cases place the limit: 4000 + 3000 = 7000 still fits in one chunk, while 3000 + 3000 + 2000
// = 8000 does not, so e2 opens a second one. A single ordinary chunk goes straight to the final
// request. An entry above the limit gets an intermediate request of its own, even when it is the
// only entry, and a chunk already open is sent before it.
TEST_F(FolderDigestGenerate, PacksEntriesIntoTokenBoundedChunks) {
  const PackingCase cases[] = {
      {"three entries, two chunks",
       {3000, 3000, 2000},
       {"intermediate|e0\ne1", "intermediate|e2", "final|S1\nS2"}},
      {"exactly the limit is one chunk", {4000, 3000}, {"final|e0\ne1"}},
      {"an oversized entry alone", {9000}, {"intermediate|e0", "final|S1"}},
      {"oversized after an open chunk",
       {1000, 9000, 500},
       {"intermediate|e0", "intermediate|e1", "intermediate|e2", "final|S1\nS2\nS3"}},
      {"no entries, no call", {}, {}},
  };
  for (const PackingCase& c : cases) {
    int answered = 0;
    ScriptedModels models([&](const std::string&) {
      // The padding shows where replies are cleaned: "S1" has to appear without it in the final
      // context, while the last reply comes back with it.
      return json::Json::array({"  S" + std::to_string(++answered) + "\n"});
    });
    std::vector<ContextEntry> entries;
    for (std::size_t i = 0; i < c.tokens.size(); ++i)
      entries.push_back(ContextEntry{"e" + std::to_string(i), c.tokens[i]});
    aio::Semaphore semaphore(2);
    const std::string summary =
        aio::run(generate_folder_summary("f/", entries_of(entries), &semaphore));
    Texts calls;
    for (const std::string& prompt : models.prompts) {
      const std::string stage =
          prompt.find("Stage: final") != std::string::npos ? "final" : "intermediate";
      // Skips the 7 characters of "files.\n", the end of the fixed text ahead of the context. The
      // entry texts do not contain it, so the first match is the right one.
      const std::size_t from = prompt.find("files.\n") + 7;
      const std::size_t to = prompt.find("\nReturn a **single line**");
      calls.push_back(stage + "|" + prompt.substr(from, to - from));
    }
    // The order counts too: intermediate requests in entry order, then the final one.
    EXPECT_EQ(calls, c.calls) << c.name;
    // The final reply is returned as the model gave it; intermediate ones are cleaned.
    EXPECT_EQ(summary, c.calls.empty() ? std::string(DEFAULT_EMPTY_SUMMARY)
                                       : "  S" + std::to_string(answered) + "\n")
        << c.name;
  }
}

// An empty list and a reply of whitespace alone are separate errors, both thrown as
// invalid_argument. Another exception type would escape the catch and fail the test.
TEST_F(FolderDigestGenerate, NoOrBlankReplyFails) {
  const struct {
    json::Json reply;
    const char* error;
  } cases[] = {
      {json::Json::array(), "LLM returned no folder summary response"},
      {json::Json::array({" \n "}), "LLM returned an empty folder summary response"},
  };
  for (const auto& c : cases) {
    ScriptedModels models([&](const std::string&) { return c.reply; });
    aio::Semaphore semaphore(1);
    try {
      (void)aio::run(call_llm_summary("prompt", &semaphore));
      ADD_FAILURE() << "expected: " << c.error;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // With a single permit, a failing call that kept it would block the next caller for ever.
    EXPECT_EQ(semaphore.available(), 1u) << "the permit is given back";
  }
}

// ---- Stored-summary reads and context entries from a real index file ----

class FolderDigestReads : public ::testing::Test {
 protected:
  // The rows cover the awkward cases: raw whitespace in a summary, empty summaries, and a folder
  // key written with "./". The directory is ready here although it is declared further down, since
  // members are initialised before the constructor body runs.
  FolderDigestReads() {
    aio::run(folder_digest_test::write_summary_rows(
        dir_.path(), {{"src/a.c", "Alpha  file.\n"}, {"src/e.c", ""}},
        {{"src/x/", "Ex\tfolder."}, {"./src/y/", "Why."}, {"src/z/", ""}}));
  }
  std::string db_path() const { return (dir_.path() / SUMMARIES_DB).string(); }

  vilmep::testing::TempDir dir_;
};

TEST_F(FolderDigestReads, MissingAndEmptyRows) {
  aio::run([](std::string path) -> aio::Awaitable<void> {
    DB db(path);
    // "src/none.c" has no row, and "./src/a.c" is a second spelling of the first path.
    std::vector<std::string> files{"src/a.c", "src/e.c", "src/none.c", "./src/a.c"};
    const StoredSummaries shorts = co_await fetch_short_summaries_for_files(&db, "src/", files);
    // The text comes back as stored, double space and newline included. An empty summary keeps its
    // key, a file without a row gets none, and the "./" spelling adds no key of its own.
    EXPECT_EQ(shorts, (StoredSummaries{{"src/a.c", "Alpha  file.\n"}, {"src/e.c", ""}}));
    // Folder paths are normalised: "src/y" is reported as "src/y/", and "./src/x/" falls together
    // with "src/x/". The root has no key and is dropped.
    std::vector<std::string> folders{"src/x/", "src/y", "./src/x/", "src/z/", "src/none/", "./"};
    const StoredSummaries stored = co_await fetch_folder_summaries_for_rel_paths(&db, folders);
    EXPECT_EQ(stored,
              (StoredSummaries{{"src/x/", "Ex\tfolder."}, {"src/y/", "Why."}, {"src/z/", ""}}));
    // With the root alone no key remains to look up, which has to give an empty result and no
    // error.
    std::vector<std::string> root_only{"./"};
    const StoredSummaries none = co_await fetch_folder_summaries_for_rel_paths(&db, root_only);
    EXPECT_TRUE(none.empty());
    co_await db.close();
  }(db_path()));
}

TEST_F(FolderDigestReads, ContextEntriesOfAFolder) {
  // The list names e.c before a.c, yet the entries are expected in path order.
  const auto [folders, files] =
      collect_folder_data({"src/e.c", "src/a.c", "src/none.c", "src/x/1", "src/y/1", "src/z/1"});
  const FolderChildren children = build_folder_children(folders);
  const Texts entries = aio::run(
      [](std::string path, FolderFiles files, FolderChildren children) -> aio::Awaitable<Texts> {
        DB db(path);
        // The source works on the open database, so it has to be drained before the close below.
        EntrySource next = folder_context_texts(FolderPath("src"), files, children, &db);
        Texts texts;
        while (true) {
          std::optional<ContextEntry> entry = co_await next();
          if (!entry) break;
          // Holds even for an empty summary, as the label in front of it has tokens too.
          EXPECT_GT(entry->tokens, 0) << entry->text;
          texts.push_back(entry->text);
        }
        co_await db.close();
        co_return texts;
      }(db_path(), files, children));
  // Files come before subfolders, and whitespace is cleaned here, unlike in the raw reads. An
  // empty file summary still gives an entry and a file without a row gets a placeholder, but
  // src/z/ with its empty summary is left out.
  EXPECT_EQ(entries, (Texts{"File src/a.c: Alpha file.",
                            "File src/e.c: ", "File src/none.c: No short summary available.",
                            "Subfolder src/x/: Ex folder.", "Subfolder src/y/: Why."}));
}

// The entries of a folder with 120 subfolders: c060 has no row, c061 an empty summary.
struct SlicedFolder {
  vilmep::testing::LogCapture log;
  std::size_t entries = 0;

  // Keeps only the lines about slices, so other log output cannot disturb the comparison.
  Texts fetched() const {
    Texts lines;
    for (const std::string& line : log.lines())
      if (line.starts_with("INFO Fetched")) lines.push_back(line);
    return lines;
  }
  static aio::Awaitable<void> pull_all(SlicedFolder* self, std::string path,
                                       FolderChildren children) {
    DB db(path);
    EntrySource next = folder_context_texts(FolderPath("big"), {}, children, &db);
    // One pull has to read the first slice and no more, which the log check after it confirms.
    std::optional<ContextEntry> entry = co_await next();
    EXPECT_EQ(entry ? entry->text : "", "Subfolder big/c000/: S0");
    // The next slice is read only when the entries of the first one are used up.
    EXPECT_EQ(self->fetched(),
              Texts{"INFO Fetched 50 child folder summaries for big/ (chunk 1/3)"});
    while (entry) {
      // Counts the entry already in hand before pulling again, so the first one is included.
      ++self->entries;
      entry = co_await next();
    }
    co_await db.close();
  }
};

TEST(FolderDigestContext, SubfoldersAreReadInSlicesAsTheyArePulled) {
  vilmep::testing::TempDir dir;
  Texts files;
  std::map<std::string, std::string> stored;
  for (int i = 0; i < 120; ++i) {
    // Three digits make the order by name equal to the order by number, so c000 comes first and
    // c060 and c061 both fall into the second slice.
    const std::string child = fmt::format("big/c{:03}", i);
    files.push_back(child + "/f");
    if (i != 60) stored[child + "/"] = i == 61 ? "" : "S" + std::to_string(i);
  }
  aio::run(folder_digest_test::write_summary_rows(dir.path(), {}, stored));
  const FolderChildren children = build_folder_children(collect_folder_data(files).first);
  // The log capture belongs to this object and starts here, after the rows were written.
  SlicedFolder folder;
  aio::run(SlicedFolder::pull_all(&folder, (dir.path() / SUMMARIES_DB).string(), children));
  // 120 subfolders less the one without a row and the one with an empty summary.
  EXPECT_EQ(folder.entries, 118u);
  // The slices cover 50, 50 and 20 folders. The second reports 49 because c060 has no row; c061
  // counts as fetched although it gives no entry.
  EXPECT_EQ(folder.fetched(),
            (Texts{"INFO Fetched 50 child folder summaries for big/ (chunk 1/3)",
                   "INFO Fetched 49 child folder summaries for big/ (chunk 2/3)",
                   "INFO Fetched 20 child folder summaries for big/ (chunk 3/3)"}));
}

}  // namespace
}  // namespace vilmep::folder_digest_internal
