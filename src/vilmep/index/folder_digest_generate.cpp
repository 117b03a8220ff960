// Folder-summary generation: the context entries of a folder (its files' short summaries and its
// subfolders' summaries), token-bounded chunks with intermediate summaries, the prompt, the model
// call and the single-line clean-up of what the model answers.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/index/folder_digest_internal.hpp"

namespace vilmep::folder_digest_internal {

namespace {

// A folder becomes one summary through a pull-driven pipeline. folder_context_texts hands out a
// source whose calls run next_entry on one shared ContextStream, and generate_folder_summary pulls
// from such a source, packs the entries by token count and asks the model. If everything fits into
// one chunk, a single model call is made; otherwise each chunk is first reduced to an intermediate
// summary and the final prompt is built from those. Pulls must be awaited one after another,
// because the stream's cursors move between suspension points.
std::string join(std::string_view separator, const std::vector<std::string>& pieces) {
  std::string joined;
  for (const std::string& piece : pieces) {
    // The first piece is recognised by its address, not its text, so a later piece that equals it,
    // or is empty, still gets a separator: "a", "a" with " " gives "a a".
    if (&piece != &pieces.front()) joined += separator;
    joined += piece;
  }
  return joined;
}

aio::Awaitable<ContextEntry> counted_entry(std::string text) {
  // The lambda holds its own copy of the text, so the worker thread never reads the string that is
  // moved into the entry below; the counting itself stays off the loop thread.
  auto count = [text] { return ai::count_tokens(text, TOKEN_MODEL); };
  const std::int64_t tokens = co_await aio::to_thread(count);
  co_return ContextEntry{std::move(text), tokens};
}

// The pull state of one folder's entries: files first (read at the first pull), then
// subfolders, one slice of SUBFOLDER_DB_BATCH read whenever the previous slice is used up.
struct ContextStream {
  // Borrowed, so the database must outlive every source that shares this stream.
  DB* db = nullptr;
  std::string folder_rel;
  std::vector<std::string> files;
  std::vector<FolderPath> children;
  bool files_loaded = false;
  StoredSummaries file_summaries;
  std::vector<std::string> sorted_files;
  std::size_t next_file = 0;
  // Counts the children already taken into a slice, not the ones handed out; texts read but not
  // yet pulled wait in ready_subfolders.
  std::size_t next_child = 0;
  std::size_t chunk_index = 0;
  std::deque<std::string> ready_subfolders;
};

// Receives none both for a file without a row and for a row whose column is NULL. An empty stored
// summary is passed on as it is, without the default text.
std::string default_file_summary(const std::string& rel_file,
                                 const std::optional<std::string>& summary) {
  if (summary) return *summary;
  logging::get_logger().info("Missing short summary for {} treated as absent", rel_file);
  return std::string(DEFAULT_FILE_CONTEXT_SUMMARY);
}

aio::Awaitable<void> read_subfolder_slice(std::shared_ptr<ContextStream> stream) {
  // Rounds up, for the log line only: with a batch of 10, 25 children would make 3 chunks.
  const std::size_t total_chunks =
      (stream->children.size() + SUBFOLDER_DB_BATCH - 1) / SUBFOLDER_DB_BATCH;
  const std::size_t end =
      std::min(stream->children.size(), stream->next_child + SUBFOLDER_DB_BATCH);
  std::vector<std::string> rel_paths;
  for (std::size_t i = stream->next_child; i < end; ++i)
    rel_paths.push_back(format_folder_path(stream->children[i]));
  // The cursor moves on whatever the slice yields, which is what lets the loop in next_entry end
  // when no child has a stored summary.
  stream->next_child = end;
  ++stream->chunk_index;
  const StoredSummaries stored =
      co_await fetch_folder_summaries_for_rel_paths(stream->db, rel_paths);
  logging::get_logger().info("Fetched {} child folder summaries for {} (chunk {}/{})",
                             stored.size(), stream->folder_rel, stream->chunk_index, total_chunks);
  // Walking the requested paths instead of the result map keeps the entries in child order and
  // exposes the ones without a row. Unlike files, subfolders with no summary or an empty one
  // produce no entry at all.
  for (const std::string& rel : rel_paths) {
    const auto found = stored.find(rel);
    if (found == stored.end() || !found->second || found->second->empty()) {
      logging::get_logger().info("Missing folder summary for {} treated as absent", rel);
      continue;
    }
    stream->ready_subfolders.push_back("Subfolder " + rel + ": " +
                                       clean_context_text(*found->second));
  }
}

aio::Awaitable<std::optional<ContextEntry>> next_entry(std::shared_ptr<ContextStream> stream) {
  if (!stream->files_loaded) {
    stream->files_loaded = true;
    stream->file_summaries =
        co_await fetch_short_summaries_for_files(stream->db, stream->folder_rel, stream->files);
    // Sorting a copy makes the entry order, and with it the chunk boundaries, independent of the
    // order in which the files were listed.
    stream->sorted_files = stream->files;
    std::sort(stream->sorted_files.begin(), stream->sorted_files.end());
  }
  if (stream->next_file < stream->sorted_files.size()) {
    const std::string& path = stream->sorted_files[stream->next_file++];
    const auto found = stream->file_summaries.find(path);
    const std::string summary = default_file_summary(
        path, found == stream->file_summaries.end() ? std::nullopt : found->second);
    ContextEntry entry =
        co_await counted_entry("File " + path + ": " + clean_context_text(summary));
    co_return entry;
  }
  // Has to be a loop: a slice whose summaries are all missing leaves the queue empty, and a single
  // read would then look like the end of the sequence while children remain.
  while (stream->ready_subfolders.empty() && stream->next_child < stream->children.size())
    co_await read_subfolder_slice(stream);
  if (stream->ready_subfolders.empty()) co_return std::nullopt;
  std::string text = std::move(stream->ready_subfolders.front());
  stream->ready_subfolders.pop_front();
  ContextEntry entry = co_await counted_entry(std::move(text));
  co_return entry;
}

// The packing state of one generate_folder_summary call.
struct Packing {
  std::string folder_rel;
  aio::Semaphore* semaphore = nullptr;
  std::vector<std::string> chunk_texts;
  // The sum of the entries' own counts in chunk_texts; the joining newlines and the prompt's fixed
  // wording are not included. It must be reset whenever chunk_texts is cleared.
  std::int64_t chunk_tokens = 0;
  std::vector<std::string> intermediate_summaries;
};

// Appends in call order, so awaiting each call before the next keeps the summaries in entry order.
// The packing lives in the caller's coroutine frame and must stay there until this ends.
aio::Awaitable<void> summarise_intermediate(Packing* packing, std::string block) {
  std::string prompt = build_summary_prompt(packing->folder_rel, block,
                                            INTERMEDIATE_SUMMARY_MAX_LENGTH, "intermediate");
  const std::string reply = co_await call_llm_summary(std::move(prompt), packing->semaphore);
  packing->intermediate_summaries.push_back(
      sanitize_summary(reply, INTERMEDIATE_SUMMARY_MAX_LENGTH));
}

aio::Awaitable<void> flush_chunk(Packing* packing) {
  // Without this return, an oversized entry arriving first would trigger a model call about an
  // empty block.
  if (packing->chunk_texts.empty()) co_return;
  std::string block = join("\n", packing->chunk_texts);
  co_await summarise_intermediate(packing, std::move(block));
  packing->chunk_texts.clear();
  packing->chunk_tokens = 0;
}

}  // namespace

// Copies the folder's lists, so the maps may change or go away afterwards, and reads nothing from
// the database until the first pull. Copies of the returned source share one stream and continue
// the same sequence instead of restarting it.
EntrySource folder_context_texts(FolderPath folder, const FolderFiles& folder_to_files,
                                 const FolderChildren& folder_children, DB* db) {
  auto stream = std::make_shared<ContextStream>();
  stream->db = db;
  stream->folder_rel = format_folder_path(folder);
  if (const auto files = folder_to_files.find(folder); files != folder_to_files.end())
    stream->files = files->second;
  if (const auto children = folder_children.find(folder); children != folder_children.end())
    stream->children = children->second;
  std::sort(stream->children.begin(), stream->children.end());
  return [stream] { return next_entry(stream); };
}

std::string clean_context_text(std::string_view text) {
  return join(" ", text::split(text));
}

std::string sanitize_summary(std::string_view summary, int max_length) {
  const std::string collapsed = clean_context_text(summary);
  // The length named in the prompt is only a request, so the cut comes at twice that value: 300
  // keeps up to 600, and a negative limit keeps nothing. Whitespace is collapsed first so that it
  // does not use up the allowance, and rstrip removes a space left at the cut.
  const std::ptrdiff_t keep = 2 * static_cast<std::ptrdiff_t>(std::max(max_length, 0));
  return text::rstrip(text::cp_slice(collapsed, 0, keep));
}

std::string build_summary_prompt(std::string_view folder_rel, std::string_view context_block,
                                 int max_length, std::string_view stage) {
  const std::string_view stage_word = stage == "final" ? "final" : "intermediate";
  const std::string_view block = context_block.empty() ? "Context: [none provided]" : context_block;
  return fmt::format(
      "\nYou are summarizing codebase folders.\n"
      "Stage: {} summary request for {}.\n"
      "Summarize the overall purpose of this folder and its listed contents without listing "
      "individual files.\n"
      "{}\n"
      "Return a **single line** of text without newline characters and keep the response under "
      "{} characters.\n",
      stage_word, folder_rel, block, max_length);
}

std::string extract_llm_text(const json::Json& response_item) {
  const auto as_text = [](const json::Json& value) {
    if (value.is_null()) return std::string();
    if (value.is_string()) return value.get<std::string>();
    return json::dumps_line(value, /*ensure_ascii=*/false);
  };
  if (!response_item.is_object()) return as_text(response_item);
  // The first truthy value in this order wins, so an empty "summary" falls through to "content".
  // An object with none of them is returned whole as JSON text.
  for (const char* key : {"summary", "content", "text"}) {
    const auto found = response_item.find(key);
    if (found != response_item.end() && json::is_truthy(*found)) return as_text(*found);
  }
  return json::dumps_line(response_item, /*ensure_ascii=*/false);
}

aio::Awaitable<json::Json> call_folder_model(LlmPurpose purpose, std::string prompt,
                                             aio::Semaphore* semaphore) {
  std::vector<LlmModel> models = ai::get_model_catalog(purpose);
  ai::ModelParams params;
  ai::GatewayOptions options;
  // The permit is held until the coroutine ends, so it covers the whole gateway call; the
  // semaphore must outlive that call.
  aio::Semaphore::Guard permit = co_await semaphore->acquire();
  co_return co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params),
                                       std::move(options));
}

aio::Awaitable<std::string> call_llm_summary(std::string prompt, aio::Semaphore* semaphore) {
  const json::Json results =
      co_await call_folder_model(LlmPurpose::SUMMARIES, std::move(prompt), semaphore);
  if (!results.is_array() || results.empty())
    throw std::invalid_argument("LLM returned no folder summary response");
  // Only the first result is used. Stripping below serves the blank check alone, and the text is
  // returned with its outer whitespace.
  std::string summary = extract_llm_text(results.at(0));
  if (text::strip(summary).empty())
    throw std::invalid_argument("LLM returned an empty folder summary response");
  co_return summary;
}

aio::Awaitable<std::string> generate_folder_summary(std::string folder_rel, EntrySource entries,
                                                    aio::Semaphore* semaphore) {
  Packing packing{.folder_rel = folder_rel, .semaphore = semaphore};
  bool had_entries = false;
  while (true) {
    std::optional<ContextEntry> entry = co_await entries();
    if (!entry) break;
    had_entries = true;
    // An entry over the limit on its own cannot share a chunk, so it is summarised alone. Flushing
    // first keeps the earlier entries ahead of it.
    if (entry->tokens > CONTEXT_TOKEN_LIMIT) {
      co_await flush_chunk(&packing);
      co_await summarise_intermediate(&packing, std::move(entry->text));
      continue;
    }
    // With a limit of 1000, entries of 600, 300 and 200 give a chunk of 900 and then a new one
    // starting at 200, as 1100 would exceed it. A sum equal to the limit still fits.
    if (!packing.chunk_texts.empty() && packing.chunk_tokens + entry->tokens > CONTEXT_TOKEN_LIMIT)
      co_await flush_chunk(&packing);
    packing.chunk_texts.push_back(std::move(entry->text));
    packing.chunk_tokens += entry->tokens;
  }
  if (!had_entries) co_return std::string(DEFAULT_EMPTY_SUMMARY);
  std::string final_block;
  // Once an intermediate summary exists, the leftover chunk must be reduced too, or its entries
  // would be absent from the final prompt. Otherwise the raw entries go straight into it.
  if (!packing.intermediate_summaries.empty()) {
    co_await flush_chunk(&packing);
    final_block = join("\n", packing.intermediate_summaries);
  } else {
    final_block = join("\n", packing.chunk_texts);
  }
  std::string prompt = build_summary_prompt(folder_rel, final_block, MAX_SUMMARY_LENGTH, "final");
  std::string summary = co_await call_llm_summary(std::move(prompt), semaphore);
  co_return summary;
}

}  // namespace vilmep::folder_digest_internal
