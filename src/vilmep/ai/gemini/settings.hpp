// What every Gemini request is made of: the options a call reads from the caller's parameters,
// the generation configuration a catalogue model gives, and the model a thinking boost picks.
//
//   GeminiOptions options = gemini_options(params);
//   LlmModel sent = apply_thinking_boost(model);           // the boost model while asked for
//   json::Json request = gemini_request(sent, contents, gen_model_config(sent));
//
// The configuration carries enumeration values, never member names: {"thinking_config":
// {"thinking_level": "medium"}} or {"thinking_config": {"thinking_budget": 0}} (a level wins over
// a budget), "service_tier", and "temperature" only when it is neither absent nor zero.
// apply_thinking_boost reads the goal record's "thinking_boost" on every call; it throws
// std::runtime_error "Session state has not been initialized." before the session exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/ai/model_params.hpp"
#include "vilmep/models/model_catalog.hpp"

namespace vilmep::ai::gemini {

struct GeminiOptions {
  schema::RecordPtr response_format;
  // The requested tool names; the tool loop always runs with a list (possibly empty).
  std::optional<std::vector<std::string>> tool_names;
  bool google_search = false;
  bool google_url_context = false;
  // The chat history (an array of {"role", "content"}); absent: none.
  std::optional<json::Json> messages;
  // The caller's system prompt.
  std::optional<std::string> system_instruction;
  // The turns the tool loop may take.
  int max_tool_calls = MAX_TOOL_CALLS;
};

GeminiOptions gemini_options(const ModelParams& params);

// A new generation configuration from the model's own settings.
json::Json gen_model_config(LlmModel model);
json::Json gen_model_config(const LlmModelRoutes& settings);

// The model a tool-loop request goes to: get_boost_model(model) while the goal record asks for a
// thinking boost, else `model`.
LlmModel apply_thinking_boost(LlmModel model);

// {"model": model.id(), "contents": contents, "config": config}
json::Json gemini_request(LlmModel model, json::Json contents, json::Json config);

}  // namespace vilmep::ai::gemini
