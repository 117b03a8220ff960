#include "tests/support/relay_models.hpp"

#include <algorithm>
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

// A relay reply that ends its request: a message or a submit_result call, not tool calls to run.
bool is_final_answer(const StandinReply& reply) {
  const Json body = Json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("payload")) return false;
  for (const Json& item : body["payload"].value("output", Json::array())) {
    if (item.value("type", "") == "message") return true;
    if (item.value("name", "") == "submit_result") return true;
  }
  return false;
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

void RelayModels::set_delay(const std::string& format, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[format] = delay;
}

void RelayModels::clear_delays() {
  std::lock_guard lock(mu_);
  delays_.clear();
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
  StandinReply reply = answer(format, params);
  const auto delay = delays_.find(format);
  if (delay != delays_.end() && is_final_answer(reply)) reply.delay = delay->second;
  return reply;
}

StandinReply RelayModels::answer(const std::string& format, const Json& params) {
  asked_.push_back(format);
  requests_.push_back(params);
  const std::string id = "resp_" + std::to_string(++next_id_);
  const Json usage = billing(100, 20, 0.01);
  if (format.empty()) return respond_plain(params, id, usage);
  if (failing.count(format)) return backend_error("model down for " + format);
  const std::vector<ToolCall>* turn = nullptr;
  if (!params.contains("previous_response_id")) {
    const auto in_turn = tool_calls_in_turn.find(format);
    const auto calls = tool_calls.find(format);
    if (in_turn != tool_calls_in_turn.end() && !in_turn->second.empty()) {
      std::size_t& taken = first_turns_taken_[format];
      turn = &in_turn->second[std::min(taken++, in_turn->second.size() - 1)];
    } else if (calls != tool_calls.end()) {
      turn = &calls->second;
    }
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
  const Json* result = next_result(format);
  if (result == nullptr) return backend_error("no result scripted for " + format);
  return relay_reply(responses_payload(
      id,
      {responses_function_call("c" + std::to_string(++next_id_), "submit_result", result->dump())},
      usage));
}

const Json* RelayModels::next_result(const std::string& format) {
  const auto queue = results_in_turn.find(format);
  if (queue != results_in_turn.end() && !queue->second.empty()) {
    std::size_t& next = next_in_turn_[format];
    const Json* result = &queue->second[std::min(next, queue->second.size() - 1)];
    ++next;
    return result;
  }
  const auto result = results.find(format);
  return result == results.end() ? nullptr : &result->second;
}

StandinReply RelayModels::respond_plain(const Json& params, const std::string& id,
                                        const Json& usage) {
  const auto text_reply = [&](const std::string& text) {
    return relay_reply(responses_payload(id, {responses_message(text)}, usage));
  };
  if (params.contains("previous_response_id")) {
    const auto pending = plain_pending_.find(params.value("previous_response_id", ""));
    if (pending != plain_pending_.end()) {
      const std::size_t entry = pending->second;
      plain_pending_.erase(pending);
      return text_reply(plain_turns[entry].text);
    }
  }
  plain_used_.resize(plain_turns.size(), false);
  const std::string request = params.dump();
  for (std::size_t i = 0; i < plain_turns.size(); ++i) {
    if (plain_used_[i] || request.find(plain_turns[i].marker) == std::string::npos) continue;
    plain_used_[i] = true;
    if (plain_turns[i].calls.empty()) return text_reply(plain_turns[i].text);
    std::vector<Json> output;
    for (const ToolCall& call : plain_turns[i].calls) {
      const std::string call_id = "c" + std::to_string(++next_id_);
      output.push_back(responses_function_call(call_id, call.name, call.arguments.dump()));
    }
    plain_pending_[id] = i;
    return relay_reply(responses_payload(id, std::move(output), usage));
  }
  if (texts.empty()) return backend_error("no plain reply scripted");
  const std::string& text = texts[std::min(next_text_, texts.size() - 1)];
  ++next_text_;
  return text_reply(text);
}

}  // namespace test_support
