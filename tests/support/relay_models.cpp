#include "tests/support/relay_models.hpp"

#include <stdexcept>

#include "tests/support/model_reply_scripts.hpp"

namespace test_support {

namespace {

using namespace model_replies;

StandinReply backend_error(const std::string& why) {
  return StandinReply::json(500, {{"success", false}, {"error", why}});
}

// The relay request's call parameters, at the top of the body or inside its "data" envelope.
Json call_params_of(const StandinRequest& request) {
  const Json body = request.json();
  if (body.contains("call_params")) return body["call_params"];
  if (body.contains("data") && body["data"].is_object() && body["data"].contains("call_params"))
    return body["data"]["call_params"];
  return Json::object();
}

}  // namespace

std::string requested_format(const Json& call_params) {
  const auto tools = call_params.find("tools");
  if (tools == call_params.end() || !tools->is_array()) return "";
  for (const Json& tool : *tools) {
    if (tool.value("name", "") != "submit_result") continue;
    const Json& parameters = tool.contains("parameters") ? tool["parameters"] : Json::object();
    return parameters.value("title", "");
  }
  return "";
}

std::shared_ptr<RelayModels> RelayModels::from_json(const Json& script) {
  if (!script.is_object()) throw std::invalid_argument("the models script is not an object");
  auto member = [&](const char* name, bool object) -> const Json* {
    const auto found = script.find(name);
    if (found == script.end()) return nullptr;
    if (object ? !found->is_object() : !found->is_array())
      throw std::invalid_argument(std::string("the models script's \"") + name + "\" is not " +
                                  (object ? "an object" : "an array"));
    return &*found;
  };
  auto models = std::make_shared<RelayModels>();
  if (const Json* results = member("results", true)) {
    for (const auto& [format, result] : results->items())
      models->results[format] = result;
  }
  if (const Json* calls = member("tool_calls", true)) {
    for (const auto& [format, list] : calls->items()) {
      if (!list.is_array())
        throw std::invalid_argument("tool calls of " + format + " are not a list");
      for (const Json& call : list)
        models->tool_calls[format].push_back(
            {call.at("name").get<std::string>(), call.at("arguments")});
    }
  }
  if (const Json* texts = member("texts", false)) {
    for (const Json& text : *texts)
      models->texts.push_back(text.get<std::string>());
  }
  if (const Json* failing = member("failing", false)) {
    for (const Json& format : *failing)
      models->failing.insert(format.get<std::string>());
  }
  return models;
}

void RelayModels::install(BackendStandin& standin) {
  std::weak_ptr<RelayModels> self = weak_from_this();
  standin.set_responder("openai_relay", [self](const StandinRequest& request) {
    const std::shared_ptr<RelayModels> models = self.lock();
    return models ? models->respond(request) : backend_error("the models are gone");
  });
  for (const char* route : {"generic_relay", "gemini_relay"})
    standin.set_default(route, backend_error("no model behind this relay"));
}

std::vector<std::string> RelayModels::asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::vector<Json> RelayModels::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

StandinReply RelayModels::respond(const StandinRequest& request) {
  const Json params = call_params_of(request);
  const std::string format = requested_format(params);
  std::lock_guard lock(mu_);
  asked_.push_back(format);
  requests_.push_back(params);
  const std::string id = "resp_" + std::to_string(++next_id_);
  const Json usage = billing(100, 20, 0.01);
  if (format.empty()) {
    if (texts.empty()) return backend_error("no plain reply scripted");
    const std::string& text = texts[std::min(next_text_, texts.size() - 1)];
    ++next_text_;
    StandinReply reply = relay_reply(responses_payload(id, {responses_message(text)}, usage));
    if (const auto delay = delays.find(""); delay != delays.end()) reply.delay = delay->second;
    return reply;
  }
  if (failing.count(format)) return backend_error("model down for " + format);
  const std::vector<ToolCall>* turn = nullptr;
  if (!params.contains("previous_response_id")) {
    const auto calls = tool_calls.find(format);
    if (calls != tool_calls.end()) turn = &calls->second;
  } else if (const auto later = later_tool_calls.find(format); later != later_tool_calls.end()) {
    std::size_t& taken = later_turns_taken_[format];
    if (taken < later->second.size()) turn = &later->second[taken++];
  }
  if (turn != nullptr && !turn->empty()) {
    std::vector<Json> output;
    for (const ToolCall& call : *turn) {
      const std::string call_id = "c" + std::to_string(++next_id_);
      output.push_back(responses_function_call(call_id, call.name, call.arguments.dump()));
    }
    return relay_reply(responses_payload(id, std::move(output), usage));
  }
  const auto result = results.find(format);
  if (result == results.end()) return backend_error("no result scripted for " + format);
  StandinReply reply = relay_reply(
      responses_payload(id,
                        {responses_function_call("c" + std::to_string(++next_id_), "submit_result",
                                                 result->second.dump())},
                        usage));
  if (const auto delay = delays.find(format); delay != delays.end()) reply.delay = delay->second;
  return reply;
}

}  // namespace test_support
