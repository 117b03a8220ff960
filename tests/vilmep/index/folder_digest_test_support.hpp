// Shared pieces of the folder-summary tests: scripted model providers behind the real gateway,
// and an index database with chosen rows.
//
//   ScriptedModels models([](const std::string& prompt) { return json::Json::array({"Sum."}); });
//   ... code that calls model_gateway ...
//   EXPECT_EQ(models.prompts.size(), 1u);
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/sync.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::folder_digest_test {

// Puts one provider for every model family in the session's services record that answers
// `answer(prompt)` (a result list; a throw fails the attempt) after yielding to the loop once;
// restores the previous providers when destroyed (the session must outlive it). Records each prompt
// and the most calls that were in flight at once. Loop thread only.
class ScriptedModels {
 public:
  using Answer = std::function<json::Json(const std::string& prompt)>;
  explicit ScriptedModels(Answer answer);
  ~ScriptedModels();
  ScriptedModels(const ScriptedModels&) = delete;
  ScriptedModels& operator=(const ScriptedModels&) = delete;

  std::vector<std::string> prompts;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  // When set: every call waits until this many calls are in flight at once (then none waits).
  std::size_t hold_until_in_flight = 0;
  aio::Event released;

 private:
  Answer answer_;
  SessionStore* session_;
  std::shared_ptr<const ai::Providers> previous_;
};

// The project's index database with the two summary tables, holding file rows (path -> short
// summary) and folder rows (key -> summary).
aio::Awaitable<void> write_summary_rows(std::filesystem::path root,
                                        std::map<std::string, std::string> files,
                                        std::map<std::string, std::string> folders);

// The folder rows of the project's index database: key -> summary.
aio::Awaitable<std::map<std::string, std::string>> read_folder_rows(std::filesystem::path root);

}  // namespace vilmep::folder_digest_test
