// The request options of one model request, and what a provider answers.
//
// A model step describes its request with ModelParams and hands it to model_gateway, which
// passes its own copy to the provider of each model it tries:
//
//   ModelParams params;
//   params.tools = std::vector<std::string>{"view_file", "list_folder"};
//   params.response_format = reply_schemas::Proposal();   // the answer comes as submit_result
//   json::Json answer = (co_await model_gateway(models, prompt, params))[0];
//
// A provider answers a ProviderReply: the result list (one answer text, or one validated
// argument map of `submit_result` when a response format was asked for) and the summed usage of
// its replies. A tool loop that runs out of turns fails the attempt with ai::NoAnswerError.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/models/model_catalog.hpp"
#include "vilmep/seconds.hpp"

namespace vilmep::ai {

struct ModelParams {
  // The agent tools (registry names) the model may call; absent: the step passes no tool list.
  std::optional<std::vector<std::string>> tools;
  // The record the answer must match; null: the answer is free text.
  schema::RecordPtr response_format;
  // The chat history: an array of {"role", "content"} messages, oldest first; when the caller
  // has already appended the current prompt it is the last entry. Absent: no history.
  std::optional<json::Json> messages;
  // Options only the Gemini provider reads.
  std::optional<std::string> system_prompt;
  bool google_search = false;
  bool google_url_context = false;
  // The turns a provider's tool loop may take before the attempt fails; tests lower it.
  int max_tool_calls = MAX_TOOL_CALLS;
};

struct ProviderReply {
  json::Json results = json::Json::array();
  // The summed usage of the replies ({"input_tokens", "output_tokens", "cost"}), or null.
  json::Json usage;
};

}  // namespace vilmep::ai
