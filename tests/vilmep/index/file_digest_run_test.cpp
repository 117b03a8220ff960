// The file-summary run against scripted model providers, a real project folder and a real index
// database: which files are asked about, what is stored, what a later run redoes, and how group
// failures, odd replies, cancellation and failures of the run itself are handled.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/session/own_files.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/cancel_once.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The four sorts of prompt a scripted provider has to tell apart before it can answer in the right
// shape.
enum class PromptKind { kBatch, kSingle, kChunk, kCombining };

// Tells the kinds by their opening words, leading newline included. A prompt with any other
// opening counts as kCombining, so a reworded prompt would be misfiled here without an error.
PromptKind kind_of(const std::string& prompt) {
  if (prompt.starts_with("\nI require summaries")) return PromptKind::kBatch;
  if (prompt.starts_with("\nThe contents of a file")) return PromptKind::kSingle;
  if (prompt.starts_with("\nThe following is chunk")) return PromptKind::kChunk;
  return PromptKind::kCombining;
}

// The project paths a batch or single-file prompt shows, in prompt order.
Paths paths_in(const std::string& prompt, const Paths& candidates) {
  // The markers include the newline before the path and the code fence after it, so b.txt is not
  // found inside sub/b.txt or in a file's text that merely mentions it. Pairing each path with its
  // position makes the sort yield prompt order, whatever the order of the candidates.
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const std::string& p : candidates) {
    const std::size_t batch = prompt.find("\n" + p + "\n```\n");
    const std::size_t single = prompt.find("\nFilepath: " + p + "\n\n```\n");
    if (batch != std::string::npos) found.emplace_back(batch, p);
    if (single != std::string::npos) found.emplace_back(single, p);
  }
  std::sort(found.begin(), found.end());
  Paths out;
  for (auto& [at, p] : found)
    out.push_back(p);
  return out;
}

// There is no filepath here: a batch reply adds it to each entry, and a single-file reply goes
// without, leaving the run to fill it in. The note makes answers of different runs or requests
// distinguishable in the stored rows.
json::Json summary_of(const std::string& path, const std::string& note) {
  return {{"summary", "About " + path + note},
          {"short_summary", path + " in short"},
          {"dependencies", json::Json::array()},
          {"functions", json::Json::array({{{"name", "f"}, {"summary", "does f"}}})}};
}

// A test lists its files with project(), puts a ScriptedProviders in place that usually answers
// through respond(), calls digest(), and then checks the result, the stored rows, the printed
// lines and the log. The provider has to exist before digest() is called.
class FileDigestRun : public BackendTest {
 protected:
  // Writes the files and makes them, with `extra`, the project's file list.
  void project(const std::map<std::string, std::string>& files, const Paths& extra = {}) {
    Paths listed;
    for (const auto& [path, content] : files) {
      write_file(dir_ / path, content);
      listed.push_back(path);
    }
    listed.insert(listed.end(), extra.begin(), extra.end());
    // The run takes its files from the session, while all_paths_ is the fixture's copy for
    // recognising paths in prompts. Paths in `extra` are only listed; the test creates them
    // itself, or leaves them dangling.
    session().project.project_files = listed;
    all_paths_ = listed;
  }

  // Answers every summary prompt for the paths it shows; `note` marks the answers of a run.
  ai::ProviderReply respond(const ProviderCallRecord& call, const std::string& note = "") {
    const Paths shown = paths_in(call.prompt, all_paths_);
    // A single-file prompt that shows none of the known paths makes at(0) throw, so the mistake
    // does not pass as an ordinary answer.
    if (kind_of(call.prompt) == PromptKind::kSingle) return answer(summary_of(shown.at(0), note));
    json::Json entries = json::Json::array();
    for (const std::string& p : shown) {
      json::Json entry = {{"filepath", p}};
      // Merged in after filepath was set, so each entry names its file as well as describing it.
      entry.update(summary_of(p, note));
      entries.push_back(entry);
    }
    return answer({{"summaries", entries}});
  }

  FileDigestResult digest() { return run(then_drain(file_digest())); }

  struct StoredRow {
    json::Json data;
    std::string short_summary;
    std::string checksum;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
  };

  // Opens the database file anew after the run, so the tests see what was really stored. The map
  // sorts by path, so the result does not depend on the order in which rows were written.
  std::map<std::string, StoredRow> stored() {
    const std::string path = (dir_ / SUMMARIES_DB).string();
    return run(with_db(DB(path), [](DB& db) -> aio::Awaitable<std::map<std::string, StoredRow>> {
      std::vector<Row> rows = co_await db.fetch_all(
          "SELECT rel_path, data_json, short_summary, checksum, size, mtime_ns FROM "
          "file_summaries");
      std::map<std::string, StoredRow> out;
      for (const Row& r : rows) {
        out[r["rel_path"].as_text()] = {json::parse(r["data_json"].as_text()),
                                        r["short_summary"].as_text(), r["checksum"].as_text(),
                                        r["size"].as_int(), r["mtime_ns"].as_int()};
      }
      co_return out;
    }));
  }

  // The paths come out in ascending order, so they can be compared directly with a sorted list.
  static Paths keys(const std::map<std::string, StoredRow>& rows) {
    Paths out;
    for (const auto& [k, v] : rows)
      out.push_back(k);
    return out;
  }

  // The style separates the headline, printed in bold, from the progress lines, printed in white.
  std::vector<std::string> printed_in(const std::string& style) const {
    std::vector<std::string> out;
    for (const Printed& p : app_.printed) {
      if (p.style == style) out.push_back(p.text);
    }
    return out;
  }

  // Counts lines that contain the text, so a test can require one message per file and also that a
  // message never appeared.
  std::size_t log_count(const std::string& text) const {
    const auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  // A second temporary folder, for files that links inside the project lead out to.
  TempDir outside_;
  Paths all_paths_;
};

// Of the 14 listed paths 11 get a row: empty.txt, eight notes, src/main.py and link.py, which
// stays inside the project and is kept under its own name. The picture, the link leading outside
// and the dangling link are left out.
TEST_F(FileDigestRun, FirstRunStoresRowsForExactlyTheTextFiles) {
  std::map<std::string, std::string> files = {
      {"empty.txt", ""},
      {"pic.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"src/main.py", "import util\n\nprint(util.x)\r\n"},
  };
  for (int i = 0; i < 8; ++i)
    files["notes/n" + std::to_string(i) + ".md"] = "note " + std::to_string(i) + "\n";
  write_file(outside_ / "secret.txt", "key\n");
  fs::create_symlink(dir_ / "src/main.py", dir_ / "link.py");
  fs::create_symlink(outside_ / "secret.txt", dir_ / "out.txt");
  fs::create_symlink(dir_ / "nothing.txt", dir_ / "gone.txt");
  project(files, {"link.py", "out.txt", "gone.txt"});
  ScriptedProviders providers([this](const ProviderCallRecord& c) { return respond(c); });

  const FileDigestResult result = digest();

  const Paths text_files = {"empty.txt",   "link.py",     "notes/n0.md", "notes/n1.md",
                            "notes/n2.md", "notes/n3.md", "notes/n4.md", "notes/n5.md",
                            "notes/n6.md", "notes/n7.md", "src/main.py"};
  EXPECT_EQ(result.new_summary_files, text_files);
  EXPECT_EQ(result.keys_to_delete_from_db, Paths{});
  const auto rows = stored();
  EXPECT_EQ(keys(rows), text_files);
  // One batch for the files with text, one single-file request for the empty one.
  ASSERT_EQ(providers.calls().size(), 2u);
  EXPECT_EQ(kind_of(providers.calls()[0].prompt), PromptKind::kBatch);
  EXPECT_EQ(paths_in(providers.calls()[1].prompt, all_paths_), Paths{"empty.txt"});
  EXPECT_THAT(providers.calls()[1].prompt, HasSubstr("Filepath: empty.txt\n\n```\n\n```\n"));
  // "key" is the content of the outside file, so its absence shows that out.txt was never read
  // into a prompt.
  for (const auto& c : providers.calls())
    EXPECT_THAT(c.prompt, ::testing::Not(HasSubstr("key")));

  const StoredRow& main_row = rows.at("src/main.py");
  // The model's reply holds no num_lines; the run adds it at the end from its own reading. The
  // text has 3 lines: the import, a blank one, and the print ending in \r\n.
  EXPECT_EQ(json::dumps_line(main_row.data),
            "{\"filepath\": \"src/main.py\", \"summary\": \"About src/main.py\", "
            "\"short_summary\": \"src/main.py in short\", \"dependencies\": [], \"functions\": "
            "[{\"name\": \"f\", \"summary\": \"does f\"}], \"num_lines\": 3}");
  EXPECT_EQ(main_row.short_summary, "src/main.py in short");
  // A fresh scan of the untouched file has to equal the stored snapshot, since later runs compare
  // against it to decide what to skip.
  const FileSnapshot now = file_digest_internal::scan_file(dir_.path(), dir_ / "src/main.py");
  EXPECT_EQ(main_row.checksum, now.checksum);
  EXPECT_EQ(main_row.size, now.size);
  EXPECT_EQ(main_row.mtime_ns, now.mtime_ns);
  EXPECT_EQ(rows.at("empty.txt").data.at("filepath"), "empty.txt");
  EXPECT_EQ(rows.at("empty.txt").data.at("num_lines"), 0);

  EXPECT_EQ(printed_in("bold"), Paths{"\nNew/modified files to index and analyse: 11\n"});
  Paths progress = printed_in("white");
  // Groups may finish in any order, so the lines are sorted first. The counter is padded to the
  // width of the total, which makes text order the same as number order: [01/11] first, [11/11]
  // last.
  std::sort(progress.begin(), progress.end());
  ASSERT_EQ(progress.size(), 11u);
  EXPECT_EQ(progress.front().substr(0, 8), "[01/11] ");
  EXPECT_EQ(progress.back().substr(0, 8), "[11/11] ");
  Paths announced;
  for (const std::string& line : progress)
    announced.push_back(line.substr(line.find("Analysed: ") + 10));
  EXPECT_THAT(announced, UnorderedElementsAreArray(text_files));
}

// Three runs take the three paths of the change check: equal size and mtime skip a file at once, a
// differing mtime with an equal checksum skips it after reading, and changed content sends it to
// the model again.
TEST_F(FileDigestRun, LaterRunsRedoOnlyEditedFilesAndDropDeletedOnes) {
  project({{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}, {"c.txt", "charlie\n"}});
  {
    // Each provider lives in its own block, so it is gone before the next one is set up.
    ScriptedProviders first([this](const ProviderCallRecord& c) { return respond(c, " v1"); });
    EXPECT_EQ(digest().new_summary_files, (Paths{"a.txt", "b.txt", "c.txt"}));
  }
  const auto before = stored();
  app_.printed.clear();
  {
    ScriptedProviders second([this](const ProviderCallRecord& c) { return respond(c, " v2"); });
    log_.clear();
    const FileDigestResult again = digest();
    EXPECT_EQ(again.new_summary_files, Paths{});
    EXPECT_EQ(again.keys_to_delete_from_db, Paths{});
    EXPECT_TRUE(second.calls().empty());
    EXPECT_EQ(log_count("Size and mtime unchanged for"), 3u);
    // With size and mtime unchanged the file is not even hashed, which keeps a repeated run cheap.
    EXPECT_EQ(log_count("checksum"), 0u);
    EXPECT_TRUE(app_.printed.empty());
  }
  // a.txt touched, b.txt edited, c.txt deleted.
  fs::last_write_time(dir_ / "a.txt", fs::last_write_time(dir_ / "a.txt") + std::chrono::hours(1));
  write_file(dir_ / "b.txt", "bravo, edited\n");
  fs::remove(dir_ / "c.txt");
  // c.txt has to leave the file list too; its stored row is then the one without a listed file and
  // is deleted.
  session().project.project_files = {"a.txt", "b.txt"};
  ScriptedProviders third([this](const ProviderCallRecord& c) { return respond(c, " v3"); });
  log_.clear();
  const FileDigestResult result = digest();
  EXPECT_EQ(result.new_summary_files, Paths{"b.txt"});
  EXPECT_EQ(result.keys_to_delete_from_db, Paths{"c.txt"});
  ASSERT_EQ(third.calls().size(), 1u);
  EXPECT_EQ(paths_in(third.calls()[0].prompt, all_paths_), Paths{"b.txt"});
  EXPECT_EQ(log_count("Checksum matches stored value for a.txt"), 1u);
  EXPECT_EQ(log_count("INFO Scheduled deletion of summary for c.txt."), 1u);
  const auto after = stored();
  EXPECT_EQ(keys(after), (Paths{"a.txt", "b.txt"}));
  EXPECT_EQ(after.at("a.txt").data, before.at("a.txt").data);
  EXPECT_EQ(after.at("b.txt").data.at("summary"), "About b.txt v3");
  // The total counts only the files being redone, not the whole project, and with a one-digit
  // total there is no padding.
  EXPECT_EQ(printed_in("white"), Paths{"[1/1] Analysed: b.txt"});
}

// Only the console line quotes and escapes the name, so that one file stays on one line. The
// result keeps the real name with its newline.
TEST_F(FileDigestRun, ProgressLinesShowOddNamesOnOneLine) {
  project({{"a\nb.txt", "alpha\n"}});
  ScriptedProviders providers([this](const ProviderCallRecord& c) { return respond(c); });
  EXPECT_EQ(digest().new_summary_files, Paths{"a\nb.txt"});
  EXPECT_EQ(printed_in("white"), Paths{"[1/1] Analysed: 'a\\nb.txt'"});
}

// "x x x ..." of exactly `tokens` tokens.
std::string text_of_tokens(int tokens) {
  std::string out = "x";
  for (int i = 1; i < tokens; ++i)
    out += " x";
  return out;
}

// Files join a group in list order while the sum stays within the budget. a and b make 9000; c
// would make 11000, so it starts a new group. d, with 12000, cannot join c and goes alone,
// although it is larger than any group formed here. e and f make exactly 10000 and still fit
// together.
TEST_F(FileDigestRun, GroupsFollowTheTokenBudgetAndAFailingGroupIsRetriedFileByFile) {
  project({{"a.txt", text_of_tokens(4000)},
           {"b.txt", text_of_tokens(5000)},
           {"c.txt", text_of_tokens(2000)},
           {"d.txt", text_of_tokens(12000)},
           {"e.txt", text_of_tokens(3000)},
           {"f.txt", text_of_tokens(7000)}});
  // Confirms that one "x" really counts as one token; the sums of this test rest on it.
  ASSERT_EQ(ai::count_file_tokens(dir_ / "d.txt"), 12000);
  ScriptedProviders providers([this](const ProviderCallRecord& c) -> ai::ProviderReply {
    const Paths shown = paths_in(c.prompt, all_paths_);
    // Only the joint request fails. The same two files succeed when asked about one at a time,
    // which is the retry this test expects.
    if (shown == Paths{"e.txt", "f.txt"}) throw std::runtime_error("batch refused");
    return respond(c);
  });
  const FileDigestResult result = digest();
  EXPECT_EQ(result.new_summary_files,
            (Paths{"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}));

  // A set, because the requests may arrive in any order.
  std::set<Paths> requests;
  for (const auto& c : providers.calls())
    requests.insert(paths_in(c.prompt, all_paths_));
  EXPECT_EQ(
      requests,
      (std::set<Paths>{
          {"a.txt", "b.txt"}, {"c.txt"}, {"d.txt"}, {"e.txt", "f.txt"}, {"e.txt"}, {"f.txt"}}));
  EXPECT_EQ(log_count("ERROR Exception processing group with files ['e.txt', 'f.txt']: batch "
                      "refused"),
            1u);
}

// The counts are read from the root, without waiting and within the size summarised: a file that
// became a named pipe, or grew past that size, since it was listed drops out of the groups.
TEST_F(FileDigestRun, GroupsCountOnlyRegularFilesWithinTheSummarisedSize) {
  project({{"a.txt", "alpha\n"}, {"big.txt", "x"}, {"pipe.txt", "p"}});
  // One byte past the limit, the smallest size that has to be refused.
  fs::resize_file(dir_ / "big.txt", kMaxSummarisedFileBytes + 1);
  fs::remove(dir_ / "pipe.txt");
  // Opening a named pipe for reading normally blocks until a writer appears, so a careless count
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
  // The budget of 100000 is far above what these files need, so a missing file was dropped for its
  // kind or size and not for want of room.
  EXPECT_EQ(run(group_files({"a.txt", "big.txt", "pipe.txt"}, 100000)),
            (std::vector<Paths>{{"a.txt"}}));
}

// The batch reply mixes good and bad entries. The empty path is skipped, ./b.txt is not normalised
// and so matches no target, the first of two answers for a.txt wins, and elsewhere.txt was never
// asked about. That leaves b.txt without a summary, so it is asked about again by itself.
TEST_F(FileDigestRun, RepliesNamingNoTargetOrATargetTwiceAreSortedOut) {
  project({{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}, {"c.txt", "charlie\n"}});
  ScriptedProviders providers([this](const ProviderCallRecord& c) -> ai::ProviderReply {
    if (kind_of(c.prompt) == PromptKind::kSingle) return respond(c, " alone");
    auto entry = [](const std::string& path, const std::string& note) {
      json::Json e = {{"filepath", path}};
      e.update(summary_of(path, note));
      return e;
    };
    json::Json entries = json::Json::array({entry("", ""), entry("./b.txt", ""),
                                            entry("a.txt", " first"), entry("a.txt", " second"),
                                            entry("elsewhere.txt", ""), entry("c.txt", "")});
    return answer({{"summaries", entries}});
  });
  EXPECT_EQ(digest().new_summary_files, (Paths{"a.txt", "b.txt", "c.txt"}));
  const auto rows = stored();
  // The " first" note proves that the later duplicate did not overwrite the earlier answer.
  EXPECT_EQ(rows.at("a.txt").data.at("summary"), "About a.txt first");
  EXPECT_EQ(rows.at("b.txt").data.at("summary"), "About b.txt alone");
  EXPECT_EQ(rows.at("c.txt").data.at("summary"), "About c.txt");
  ASSERT_EQ(providers.calls().size(), 2u);
  EXPECT_EQ(paths_in(providers.calls()[1].prompt, all_paths_), Paths{"b.txt"});
  EXPECT_EQ(log_count("DEBUG file_digest: summary missing 'filepath', skipping."), 1u);
  EXPECT_EQ(log_count("DEBUG file_digest: Ignoring summary for non-target file: ./b.txt"), 1u);
  EXPECT_EQ(log_count("DEBUG file_digest: Ignoring summary for non-target file: elsewhere.txt"),
            1u);
  EXPECT_EQ(log_count("DEBUG file_digest: Duplicate summary received for a.txt, skipping."), 1u);
}

// The batch reply is valid but empty, so both files are retried alone. a.txt then succeeds and
// b.txt fails. The failure neither ends the run nor removes the older row, and b.txt is not
// reported as new.
TEST_F(FileDigestRun, AFileThatCannotBeSummarisedKeepsItsOldRow) {
  project({{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}});
  {
    ScriptedProviders first([this](const ProviderCallRecord& c) { return respond(c, " v1"); });
    digest();
  }
  write_file(dir_ / "a.txt", "alpha, edited\n");
  write_file(dir_ / "b.txt", "bravo, edited\n");
  ScriptedProviders providers([this](const ProviderCallRecord& c) -> ai::ProviderReply {
    // The batch prompt shows both files and so passes this check; only the retry for b.txt throws.
    if (paths_in(c.prompt, all_paths_) == Paths{"b.txt"}) throw std::runtime_error("no");
    if (kind_of(c.prompt) == PromptKind::kBatch)
      return answer({{"summaries", json::Json::array()}});
    return respond(c, " v2");
  });
  EXPECT_EQ(digest().new_summary_files, Paths{"a.txt"});
  const auto rows = stored();
  EXPECT_EQ(rows.at("a.txt").data.at("summary"), "About a.txt v2");
  EXPECT_EQ(rows.at("b.txt").data.at("summary"), "About b.txt v1");
  EXPECT_EQ(log_count("ERROR Exception summarising file b.txt on retry: no"), 1u);
}

// b.txt is too large to share a group with a.txt, so two requests are open at once. Both hang, and
// the cancellation comes only when both have been made, so it meets the run while it waits on the
// model.
TEST_F(FileDigestRun, CancellingARunStopsItsModelCallsAndClosesTheIndex) {
  project({{"a.txt", "alpha\n"}, {"b.txt", text_of_tokens(12000)}});
  ScriptedProviders providers([this](const ProviderCallRecord& c) { return respond(c); },
                              /*hang=*/{0, 1});
  EXPECT_TRUE(run(
      testing::cancel_once(file_digest(), [&providers] { return providers.calls().size() >= 2; })));
  // Reading the index after the cancellation also shows that the database can still be opened, and
  // that no half-finished row was left.
  EXPECT_EQ(keys(stored()), Paths{});
  // Cancellation is not a failure of the run and must not be logged as one.
  EXPECT_EQ(log_count("Problem generating summaries"), 0u);
}

TEST_F(FileDigestRun, AFailureOfTheRunItselfIsRaisedWithItsCause) {
  project({{"a.txt", "alpha\n"}});
  // With a plain file in place of the index folder the database cannot be created, which fails the
  // run as a whole and not just one group.
  fs::remove_all(dir_ / VILMEP_DIR);
  write_file(dir_ / VILMEP_DIR, "a file where the index folder belongs");
  ScriptedProviders providers([this](const ProviderCallRecord& c) { return respond(c); });
  try {
    digest();
    ADD_FAILURE() << "the run did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("Problem generating summaries: "));
    // The message alone would lose the kind of failure, so the cause travels as a nested
    // exception. rethrow_if_nested does nothing when there is none, so this check also fails if
    // the nesting is dropped.
    EXPECT_THROW(std::rethrow_if_nested(e), OwnFileError);
  }
  EXPECT_EQ(log_count("ERROR Problem generating summaries: "), 1u);
  // The index is needed before any model is asked, so a run that cannot store its results costs no
  // requests.
  EXPECT_TRUE(providers.calls().empty());
}

}  // namespace
}  // namespace vilmep::testing
