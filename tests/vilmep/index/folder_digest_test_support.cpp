// Scripted model providers and index rows for the folder-summary tests.
#include "tests/vilmep/index/folder_digest_test_support.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/aio/aio.hpp"

#include "vilmep/db/db.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::folder_digest_test {

namespace {

// Stands in for the model providers of a session and fills or reads the index tables around a run.
// A ScriptedModels installs one call for all provider slots; each call becomes a coroutine that
// records its prompt, may wait for others to arrive, and then returns the callback's answer. The
// counters and the event are shared by all calls without a lock, so they rely on running on one
// loop thread. The coroutines hold pointers into the ScriptedModels, which must outlive them.
aio::Awaitable<ai::ProviderReply> scripted_reply(ScriptedModels* models,
                                                 const ScriptedModels::Answer* answer,
                                                 std::string prompt) {
  models->prompts.push_back(prompt);
  ++models->in_flight;
  models->max_in_flight = std::max(models->max_in_flight, models->in_flight);
  // With the default of 0 the first call already sets the event, so nobody waits. With 3, the
  // first two wait and the third releases all.
  if (models->in_flight >= models->hold_until_in_flight) models->released.set();
  co_await models->released.wait();
  // Gives other calls a turn while this one still counts as in flight, so overlap is seen even
  // without a hold.
  co_await aio::yield_now();
  // Must come before the callback runs: a callback that throws would otherwise leave the count one
  // too high for good.
  --models->in_flight;
  ai::ProviderReply reply;
  reply.results = (*answer)(prompt);
  co_return reply;
}

std::string db_path(const std::filesystem::path& root) {
  return (root / SUMMARIES_DB).string();
}

}  // namespace

ScriptedModels::ScriptedModels(Answer answer) : answer_(std::move(answer)), session_(&get_state()) {
  ai::ProviderCall call = [this](const ai::ModelCall& model_call, ai::RequestContext&) {
    return scripted_reply(this, &answer_, model_call.prompt);
  };
  // Keeps the old providers for the destructor, which puts them back in the same session. Nested
  // objects must therefore end in reverse order.
  previous_ = std::exchange(session_->providers,
                            std::make_shared<const ai::Providers>(ai::Providers{call, call, call}));
}

ScriptedModels::~ScriptedModels() {
  session_->providers = std::move(previous_);
}

aio::Awaitable<void> write_summary_rows(std::filesystem::path root,
                                        std::map<std::string, std::string> files,
                                        std::map<std::string, std::string> folders) {
  std::filesystem::create_directories(root / VILMEP_DIR);
  DB db(db_path(root));
  co_await db.start_writer();
  for (const auto& [path, summary] : files) {
    // Values follow the column order of the insert below. The "{}" and "0" merely fill columns the
    // caller doesn't choose.
    Params row{path, "{}", summary, "0"};
    (void)co_await db.enqueue_and_wait(
        "INSERT INTO file_summaries (rel_path, data_json, short_summary, checksum) "
        "VALUES (?, ?, ?, ?)",
        std::move(row));
  }
  // Keys are stored exactly as given, so a test can plant malformed ones such as "a" or "".
  for (const auto& [key, summary] : folders) {
    Params row{key, summary};
    (void)co_await db.enqueue_and_wait(
        "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)", std::move(row));
  }
  (void)co_await db.flush_and_close();
}

aio::Awaitable<std::map<std::string, std::string>> read_folder_rows(std::filesystem::path root) {
  DB db(db_path(root));
  const std::vector<Row> rows =
      co_await db.fetch_all("SELECT rel_path, summary FROM folder_summaries");
  co_await db.close();
  // Sorted by key, so comparisons don't depend on the order in which the query returns rows.
  std::map<std::string, std::string> found;
  for (const Row& row : rows)
    found[row["rel_path"].as_text()] = row["summary"].as_text();
  co_return found;
}

}  // namespace vilmep::folder_digest_test
