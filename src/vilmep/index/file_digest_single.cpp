// Summaries of one file: one prompt for a file of up to FILE_CHUNK_TOKEN_LIMIT tokens, else
// overlapping token chunks summarised as free text, all at once, and one call that combines them.
#include <cerrno>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"
#include "base/text/utf8.hpp"
#include "base/tokenizer/tokenizer.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace file_digest_internal;

constexpr std::string_view kTokenModel = "gpt-4o-mini";

// The summary record of a structured answer, with "filepath" set.
json::Json record_from_answer(const json::Json& answer, const std::string& filepath) {
  if (answer.empty()) {
    throw std::runtime_error("the model gave no summary for " + filepath);
  }
  json::Json record = answer.at(0);
  record["filepath"] = filepath;
  return record;
}

struct ReadOutcome {
  fs::path abs_path;
  std::optional<FileText> file;  // none: the file does not exist, or is not read (`refused`)
  std::string refused;           // why a model may not read it
};

// Resolves and reads the file on a worker thread.
aio::Awaitable<ReadOutcome> read_for_prompt(std::string rel_path, fs::path project_root) {
  auto job = [rel_path, project_root] {
    ReadOutcome out;
    out.abs_path = resolve_abs_path(rel_path, project_root);
    try {
      out.file = read_file_text(project_root, out.abs_path);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory) throw;
    } catch (const ai::tools::ProtectedPathError& e) {
      out.refused = e.what();
    }
    return out;
  };
  co_return co_await aio::to_thread(job);
}

}  // namespace

namespace file_digest_internal {

aio::Awaitable<json::Json> call_summary_model(Permits semaphore, std::string prompt,
                                              schema::RecordPtr format) {
  aio::Semaphore::Guard permit = co_await semaphore->acquire();
  std::vector<LlmModel> models = ai::get_model_catalog(LlmPurpose::SUMMARIES);
  ai::ModelParams params;
  params.response_format = std::move(format);
  co_return co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params));
}

ChunkPlan plan_chunks(std::int64_t total_length, std::int64_t chunk_size) {
  ChunkPlan plan;
  plan.chunk_size = chunk_size;
  plan.overlap = static_cast<std::int64_t>(static_cast<double>(chunk_size) * 0.1);
  plan.step = chunk_size - plan.overlap;
  plan.num_chunks =
      total_length <= chunk_size
          ? 1
          : static_cast<std::int64_t>(std::ceil(static_cast<double>(total_length - chunk_size) /
                                                static_cast<double>(plan.step))) +
                1;
  return plan;
}

std::pair<std::int64_t, std::int64_t> ChunkPlan::range(std::int64_t i,
                                                       std::int64_t total_length) const {
  const std::int64_t start = i * step;
  return {std::min(start, total_length), std::min(start + chunk_size, total_length)};
}

}  // namespace file_digest_internal

aio::Awaitable<FileSummaries> summarise_file(std::string rel_path, Permits semaphore) {
  auto& log = logging::get_logger();
  FileSummaries out;
  ReadOutcome read = co_await read_for_prompt(rel_path, get_project_state().project_root);
  if (!read.refused.empty()) {
    log.info("Left out of the summaries: {}", read.refused);
    co_return out;
  }
  if (!read.file) {
    log.error("File not found during summarization: {}", read.abs_path.string());
    co_return out;
  }
  out.snapshots.emplace(rel_path, read.file->snapshot);
  std::shared_ptr<const std::string> contents =
      std::make_shared<const std::string>(std::move(read.file->text));
  auto count = [contents] { return ai::count_tokens(*contents, kTokenModel); };
  const std::int64_t tokens = co_await aio::to_thread(count);
  if (tokens > FILE_CHUNK_TOKEN_LIMIT) {
    out.records = co_await summarise_in_chunks(rel_path, *contents, FILE_CHUNK_TOKEN_LIMIT,
                                               std::move(semaphore));
    co_return out;
  }
  std::string prompt = single_file_prompt(rel_path, *contents);
  json::Json answer = co_await call_summary_model(std::move(semaphore), std::move(prompt),
                                                  reply_schemas::FileSummaryModel());
  out.records.push_back(record_from_answer(answer, rel_path));
  co_return out;
}

aio::Awaitable<std::vector<json::Json>> summarise_in_chunks(std::string filepath,
                                                            std::string contents,
                                                            std::int64_t chunk_size,
                                                            Permits semaphore) {
  std::vector<json::Json> records;
  std::vector<std::string> chunk_summaries =
      co_await get_chunk_summaries(filepath, std::move(contents), chunk_size, semaphore);
  if (chunk_summaries.empty()) {
    logging::get_logger().warning("No chunk summaries generated for large file: {}", filepath);
    co_return records;
  }
  std::string joined;
  for (std::size_t i = 0; i < chunk_summaries.size(); ++i) {
    if (i > 0) joined.append("\n---\n");
    joined.append(chunk_summaries[i]);
  }
  std::string prompt = combining_prompt(filepath, joined);
  json::Json answer = co_await call_summary_model(std::move(semaphore), std::move(prompt),
                                                  reply_schemas::FileSummaryModel());
  records.push_back(record_from_answer(answer, filepath));
  co_return records;
}

namespace {

// The chunk texts of `contents`: token runs of the plan, decoded (a character cut by a chunk
// boundary comes out as U+FFFD). Blocking.
std::vector<std::string> chunk_texts(const std::string& contents, std::int64_t chunk_size) {
  const tokenizer::Encoding& encoding = tokenizer::o200k_base();
  const std::vector<tokenizer::Rank> tokens = encoding.encode(contents);
  const auto total_length = static_cast<std::int64_t>(tokens.size());
  const ChunkPlan plan = plan_chunks(total_length, chunk_size);
  std::vector<std::string> texts;
  for (std::int64_t i = 0; i < plan.num_chunks; ++i) {
    const auto [begin, end] = plan.range(i, total_length);
    const std::span<const tokenizer::Rank> run(tokens.data() + begin,
                                               static_cast<std::size_t>(end - begin));
    texts.push_back(text::to_valid_utf8(encoding.decode(run)));
  }
  return texts;
}

// What one chunk call ended with, as the walk over the results sees it.
std::string describe_answer(const json::Json& answer) {
  return answer.is_string() ? answer.get<std::string>() : json::dumps_line(answer);
}

}  // namespace

aio::Awaitable<std::vector<std::string>> get_chunk_summaries(std::string filepath,
                                                             std::string contents,
                                                             std::int64_t chunk_size,
                                                             Permits semaphore) {
  auto& log = logging::get_logger();
  auto shared = std::make_shared<const std::string>(std::move(contents));
  auto split = [shared, chunk_size] { return chunk_texts(*shared, chunk_size); };
  const std::vector<std::string> texts = co_await aio::to_thread(split);
  const auto num_chunks = static_cast<std::int64_t>(texts.size());

  std::vector<aio::Task<json::Json>> calls;
  for (std::int64_t i = 0; i < num_chunks; ++i) {
    std::string prompt =
        chunk_prompt(i + 1, num_chunks, filepath, texts[static_cast<std::size_t>(i)]);
    calls.push_back(
        aio::spawn(call_summary_model(semaphore, std::move(prompt), nullptr), "chunk summary"));
  }
  std::vector<aio::AnyTask> pending(calls.begin(), calls.end());
  std::exception_ptr interrupted;
  try {
    co_await aio::wait_all(pending);
  } catch (...) {
    interrupted = std::current_exception();
  }
  if (interrupted) {
    for (aio::Task<json::Json>& call : calls)
      call.cancel();
    co_await aio::wait_all(std::move(pending));
    std::rethrow_exception(interrupted);
  }

  std::vector<std::string> chunk_summaries;
  for (std::size_t p = 0; p < calls.size(); ++p) {
    const std::exception_ptr failure = calls[p].error();
    if (failure) {
      log.error("Failed to get summary for chunk {}/{} of file {}: {}", p + 1, num_chunks, filepath,
                aio::error_message(failure));
      continue;
    }
    const json::Json answer = calls[p].result();
    if (!answer.is_array() || answer.empty()) {
      log.warning("Unexpected response structure for chunk {}/{} of file {}: {}", p + 1, num_chunks,
                  filepath, describe_answer(answer));
      continue;
    }
    chunk_summaries.push_back(describe_answer(answer.at(0)));
  }
  co_return chunk_summaries;
}

}  // namespace vilmep
