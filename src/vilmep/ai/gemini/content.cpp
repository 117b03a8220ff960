/*
 * Builds the JSON pieces of a request and picks function calls and text out of a reply. The
 * readers go through member, which turns a missing member or a non-object into null, so an
 * incomplete reply yields empty results instead of failing. Function arguments of the wrong kind
 * are the exception and throw.
 */
#include "vilmep/ai/gemini/content.hpp"

#include <stdexcept>
#include <utility>

namespace vilmep::ai::gemini {

const json::Json* member(const json::Json& object, std::string_view snake, std::string_view camel) {
  if (!object.is_object()) return nullptr;
  // The snake_case name wins when both are present, even if its value is null.
  for (std::string_view name : {snake, camel}) {
    auto it = object.find(name);
    if (it != object.end()) return &*it;
  }
  return nullptr;
}

json::Json text_part(std::string text) {
  return json::Json{{"text", std::move(text)}};
}

json::Json content(std::string role, json::Json parts) {
  json::Json out = json::Json::object();
  out["role"] = std::move(role);
  out["parts"] = std::move(parts);
  return out;
}

json::Json function_response_part(std::string name, json::Json response) {
  json::Json call = json::Json::object();
  call["name"] = std::move(name);
  call["response"] = std::move(response);
  return json::Json{{"function_response", std::move(call)}};
}

std::optional<FunctionCall> function_call_of(const json::Json& part) {
  const json::Json* call = member(part, "function_call", "functionCall");
  // An empty call object counts as no call, so callers skip the part.
  if (call == nullptr || !call->is_object() || call->empty()) return std::nullopt;
  FunctionCall out;
  // A name that is not a string is treated like a missing one and stays "".
  if (auto it = call->find("name"); it != call->end() && it->is_string()) out.name = *it;
  const json::Json* args = member(*call, "args", "args");
  if (args == nullptr || args->is_null()) {
    out.args = json::Json::object();
  } else if (args->is_object()) {
    out.args = *args;
  } else {
    throw std::invalid_argument("the arguments of the Gemini function call '" + out.name +
                                "' are not an object");
  }
  return out;
}

json::Json first_candidate_parts(const json::Json& response) {
  const json::Json* candidates = member(response, "candidates", "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) {
    return json::Json::array();
  }
  const json::Json* body = member(candidates->front(), "content", "content");
  const json::Json* parts = body == nullptr ? nullptr : member(*body, "parts", "parts");
  if (parts == nullptr || !parts->is_array()) return json::Json::array();
  return *parts;
}

std::string response_text(const json::Json& response) {
  std::string text;
  // The parts are returned by value, and the loop keeps that temporary alive until it ends.
  for (const json::Json& part : first_candidate_parts(response)) {
    const json::Json* piece = member(part, "text", "text");
    const json::Json* thought = member(part, "thought", "thought");
    if (piece == nullptr || !piece->is_string()) continue;
    // Parts {"text": "A", "thought": true}, {"text": "B"}, {"text": "C"} give "BC"; "thought":
    // false does not exclude a part.
    if (thought != nullptr && json::is_truthy(*thought)) continue;
    text += piece->get_ref<const std::string&>();
  }
  return text;
}

}  // namespace vilmep::ai::gemini
