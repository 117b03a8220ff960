// Summaries of one file against scripted model providers: the single prompt up to the chunk
// limit, overlapping chunks beyond it, failed chunks, and the permits that bound the calls.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "x x x ..." of exactly `tokens` tokens.
std::string single_text_of_tokens(int tokens) {
  std::string out = "x";
  // Starts at 1 because the first "x" already counts as one token, so 3 gives "x x x" and anything
  // below 1 still gives "x".
  for (int i = 1; i < tokens; ++i)
    out += " x";
  return out;
}

// The reply names no file, so the "filepath" that the tests find in a record has to be added by
// the summarising code.
json::Json file_summary(const std::string& note) {
  return {{"summary", note},
          {"short_summary", "short"},
          {"dependencies", json::Json::array()},
          {"functions", json::Json::array()}};
}

// Tells chunk prompts from whole-file and combining prompts; the leading newline is part of the
// prompt and has to match.
bool is_chunk(const std::string& prompt) {
  return prompt.starts_with("\nThe following is chunk");
}

// The chunk number a chunk prompt names.
int chunk_number(const std::string& prompt) {
  // stoi stops at the first character that is no digit, so "2 of 3 from ..." gives 2. Call it on
  // chunk prompts only: any other text has no number at this offset and makes it throw.
  return std::stoi(prompt.substr(std::string("\nThe following is chunk ").size()));
}

class FileDigestSingle : public BackendTest {
 protected:
  // Each call makes a new semaphore, so tests share no permits. The default of 10 exceeds the
  // chunk counts of the tests that use it, so no call there has to wait.
  Permits permits(std::size_t n = 10) { return std::make_shared<aio::Semaphore>(n); }

  std::vector<std::string> prompts(const ScriptedProviders& providers) {
    std::vector<std::string> out;
    for (const auto& c : providers.calls())
      out.push_back(c.prompt);
    return out;
  }

  // Counts the lines that contain the text, not its occurrences, so level and message can be
  // matched without the rest of the line.
  std::size_t log_count(const std::string& text) const {
    const auto lines = log_.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  template <class T>
  T run_drained(aio::Awaitable<T> body) {
    return run(drained(std::move(body)));
  }
  // Keeps the result while background tasks are drained inside the same run, so the log and the
  // recorded calls are read only afterwards. If the body throws, the drain is skipped.
  template <class T>
  static aio::Awaitable<T> drained(aio::Awaitable<T> body) {
    T value = co_await std::move(body);
    co_await drain_background_tasks();
    co_return value;
  }
};

// With 20 tokens and a limit of 10, the chunks start at tokens 0, 9 and 18 and hold 10, 10 and 2
// tokens. Neighbours share one token, which is why the sizes add up to 22.
TEST_F(FileDigestSingle, ChunksOverlapAndTheSummariesOfTheOthersAreCombined) {
  ScriptedProviders providers([](const ProviderCallRecord& c) -> ai::ProviderReply {
    // A prompt that is no chunk is the combining call, the only one here answered with a full
    // record.
    if (!is_chunk(c.prompt)) return answer(file_summary("combined"));
    const int n = chunk_number(c.prompt);
    if (n == 2) throw std::runtime_error("chunk refused");
    return answer("summary " + std::to_string(n));
  });
  const std::vector<json::Json> records =
      run_drained(summarise_in_chunks("big.txt", single_text_of_tokens(20), 10, permits()));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("filepath"), "big.txt");
  EXPECT_EQ(records[0].at("summary"), "combined");

  std::vector<std::string> chunks;
  std::string combining;
  for (const std::string& p : prompts(providers)) {
    if (!is_chunk(p)) {
      // Chunk prompts are kept once each, so a repeated request for the refused chunk would not
      // upset the count of three.
      combining = p;
    } else if (std::find(chunks.begin(), chunks.end(), p) == chunks.end()) {
      chunks.push_back(p);
    }
  }
  // The prompts first differ at the chunk number, so sorting puts them in chunk order whatever
  // order the calls came in. This holds while the numbers have one digit.
  std::sort(chunks.begin(), chunks.end());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_THAT(chunks[0], StartsWith("\nThe following is chunk 1 of 3 from the file: big.txt.\n"));
  EXPECT_THAT(chunks[0], EndsWith("```\nx x x x x x x x x x\n```\n"));
  // The chunk begins with a space because its first token is " x"; only the first token of the
  // text has none.
  EXPECT_THAT(chunks[1], EndsWith("```\n x x x x x x x x x x\n```\n"));
  EXPECT_THAT(chunks[2], EndsWith("```\n x x\n```\n"));
  EXPECT_THAT(combining, StartsWith("\nThe following are summaries of sequential overlapping "
                                    "chunks of a\nlarge file (big.txt). Combine"));
  // The refused chunk leaves no gap or placeholder: summaries 1 and 3 are joined directly, in
  // chunk order.
  EXPECT_THAT(combining, EndsWith("===============\n\nsummary 1\n---\nsummary 3\n\n"));
  EXPECT_EQ(log_count("ERROR Failed to get summary for chunk 2/3 of file big.txt: chunk refused"),
            1u);
}

// Eleven tokens make two chunks, the second starting at token 9. One gets an empty reply and the
// other an exception; both count as no summary, but they are logged differently.
TEST_F(FileDigestSingle, NoChunkSummaryMeansNoRecordAndNoCombiningCall) {
  ScriptedProviders providers([](const ProviderCallRecord& c) -> ai::ProviderReply {
    if (chunk_number(c.prompt) == 1) return ai::ProviderReply{};
    throw std::runtime_error("chunk refused");
  });
  const std::vector<json::Json> records =
      run_drained(summarise_in_chunks("big.txt", single_text_of_tokens(11), 10, permits()));
  EXPECT_TRUE(records.empty());
  // A combining prompt would fail this check, so it proves that no such call was made.
  for (const std::string& p : prompts(providers))
    EXPECT_TRUE(is_chunk(p));
  EXPECT_EQ(log_count("WARNING Unexpected response structure for chunk 1/2 of file big.txt: []"),
            1u);
  EXPECT_EQ(log_count("ERROR Failed to get summary for chunk 2/2 of file big.txt"), 1u);
  EXPECT_EQ(log_count("WARNING No chunk summaries generated for large file: big.txt"), 1u);
}

TEST_F(FileDigestSingle, TheChunkLimitDecidesBetweenOnePromptAndChunks) {
  write_file(dir_ / "at_limit.txt", single_text_of_tokens(FILE_CHUNK_TOKEN_LIMIT));
  write_file(dir_ / "over_limit.txt", single_text_of_tokens(FILE_CHUNK_TOKEN_LIMIT + 1));
  // The test means nothing unless the text has exactly this many tokens for the model's tokenizer,
  // hence ASSERT.
  ASSERT_EQ(ai::count_tokens(single_text_of_tokens(FILE_CHUNK_TOKEN_LIMIT), "gpt-4o-mini"),
            FILE_CHUNK_TOKEN_LIMIT);
  ScriptedProviders providers([](const ProviderCallRecord& c) -> ai::ProviderReply {
    if (is_chunk(c.prompt)) return answer("part");
    return answer(file_summary("whole"));
  });
  const FileSummaries at = run_drained(summarise_file("at_limit.txt", permits()));
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_THAT(providers.calls()[0].prompt, HasSubstr("\nFilepath: at_limit.txt\n\n```\nx x x"));
  ASSERT_EQ(at.records.size(), 1u);
  EXPECT_EQ(at.records[0].at("filepath"), "at_limit.txt");
  // The text has no newline and still counts as one line.
  EXPECT_EQ(at.snapshots.at("at_limit.txt").num_lines, 1);

  const FileSummaries over = run_drained(summarise_file("over_limit.txt", permits()));
  std::vector<std::string> all = prompts(providers);
  // The recorder still holds the call for the first file, so 4 is that one plus two chunks and one
  // combining call. The count below skips the first entry for the same reason.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(std::count_if(all.begin() + 1, all.end(), is_chunk), 2);
  ASSERT_EQ(over.records.size(), 1u);
  EXPECT_EQ(over.records[0].at("filepath"), "over_limit.txt");
}

TEST_F(FileDigestSingle, AMissingFileAsksNothing) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("never"); });
  const FileSummaries got = run_drained(summarise_file("missing.txt", permits()));
  EXPECT_TRUE(got.records.empty());
  EXPECT_TRUE(providers.calls().empty());
  // The logged path is the resolved one, so the temporary directory is made canonical before
  // comparing; it may itself lie behind a symbolic link.
  EXPECT_EQ(log_count("ERROR File not found during summarization: " +
                      fs::canonical(dir_.path()).string() + "/missing.txt"),
            1u);
}

// With 46 tokens and a limit of 10 the chunks start at 0, 9, 18, 27 and 36, and the fifth ends
// exactly at the last token.
TEST_F(FileDigestSingle, ChunkCallsWaitForPermits) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("part"); },
                              /*hang=*/{0, 1, 2, 3, 4, 5});
  // Everything the coroutine needs comes in as parameters, which live in its frame, so nothing
  // depends on captures of the lambda.
  auto body = [](const ScriptedProviders* scripted, Permits semaphore) -> aio::Awaitable<void> {
    aio::Task<std::vector<std::string>> task = aio::spawn(
        get_chunk_summaries("big.txt", single_text_of_tokens(46), 10, semaphore), "chunks");
    // Five chunks, two permits: two calls start, three wait for a permit.
    auto all_placed = [&] { return scripted->calls().size() >= 2 && semaphore->waiting() >= 3; };
    EXPECT_TRUE(co_await test_support::co_eventually(all_placed));
    // The wait above accepts two or more calls; this pins the number to the permits.
    EXPECT_EQ(scripted->calls().size(), 2u);
    task.cancel();
    try {
      // Awaiting the cancelled task lets its unwinding finish before the permits are counted.
      co_await task;
    } catch (const aio::Cancelled&) {
    }
    // Both permits are back: the two running calls returned theirs, and the three waiting ones
    // kept none.
    EXPECT_EQ(semaphore->available(), 2u);
  };
  run(body(&providers, permits(2)));
}

}  // namespace
}  // namespace vilmep::testing
