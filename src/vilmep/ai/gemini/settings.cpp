/*
 * Translates caller parameters and catalogue settings into the pieces of a Gemini request and
 * joins them. The configuration has to be generated from the model that is finally sent, so a
 * boost is applied before it. Nothing is kept here between calls, but the boost choice reads
 * shared session state and can differ from one call to the next.
 */
#include "vilmep/ai/gemini/settings.hpp"

#include <utility>

#include "vilmep/ai/llm.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai::gemini {

GeminiOptions gemini_options(const ModelParams& params) {
  GeminiOptions options;
  options.response_format = params.response_format;
  options.tool_names = params.tools;
  options.google_search = params.google_search;
  options.google_url_context = params.google_url_context;
  options.messages = params.messages;
  options.system_instruction = params.system_prompt;
  options.max_tool_calls = params.max_tool_calls;
  return options;
}

json::Json gen_model_config(LlmModel model) {
  return gen_model_config(model.value());
}

json::Json gen_model_config(const LlmModelRoutes& settings) {
  json::Json config = json::Json::object();
  // Both tests ask whether a setting is present, not whether it is nonzero, so a budget of 0 is
  // sent; the else keeps the two keys from appearing together.
  if (const auto& level = settings.gemini_thinking_level) {
    config["thinking_config"] = {{"thinking_level", enum_value(*level)}};
  } else if (const auto& budget = settings.gemini_thinking_budget) {
    config["thinking_config"] = {{"thinking_budget", enum_value(*budget)}};
  }
  if (const auto& tier = settings.gemini_service_tier) config["service_tier"] = enum_value(*tier);
  // Here the value counts too: 0.7 is sent, while 0.0 leaves the key out just as an unset
  // temperature does.
  if (const auto& temperature = settings.temperature; temperature && *temperature != 0.0) {
    config["temperature"] = *temperature;
  }
  return config;
}

LlmModel apply_thinking_boost(LlmModel model) {
  // An unset flag counts as no boost.
  const bool boost = get_workflow_state().issue->thinking_boost.get().value_or(false);
  return boost ? get_boost_model(model) : model;
}

json::Json gemini_request(LlmModel model, json::Json contents, json::Json config) {
  json::Json request = json::Json::object();
  request["model"] = model.id();
  request["contents"] = std::move(contents);
  request["config"] = std::move(config);
  return request;
}

}  // namespace vilmep::ai::gemini
