#include "tests/support/model_reply_scripts.hpp"

#include <stdexcept>
#include <utility>

namespace test_support::model_replies {

Json billing(std::int64_t input_tokens, std::int64_t output_tokens, double cost) {
  return Json{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}, {"cost", cost}};
}

// The item's own id is derived from the call id, so "c1" gives "fc_c1"; the two stay distinct, and
// distinct call ids give distinct item ids.
Json responses_function_call(const std::string& call_id, const std::string& name,
                             const std::string& arguments) {
  return Json{{"type", "function_call"}, {"id", "fc_" + call_id},
              {"call_id", call_id},      {"name", name},
              {"arguments", arguments},  {"status", "completed"}};
}

Json responses_message(const std::string& text) {
  return Json{
      {"type", "message"},
      {"role", "assistant"},
      {"status", "completed"},
      {"content", Json::array({Json{
                      {"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
}

Json responses_payload(const std::optional<std::string>& id, std::vector<Json> output,
                       const Json& usage) {
  Json payload = Json::object();
  if (id) payload["id"] = *id;
  payload["object"] = "response";
  payload["output"] = Json(std::move(output));
  payload["vilmep_billing"] = usage;
  return payload;
}

Json chat_tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  return Json{{"id", id},
              {"type", "function"},
              {"function", Json{{"name", name}, {"arguments", arguments}}}};
}

// Whether tool_calls is an array decides both the message field and the finish reason. A null
// leaves the field out and gives "stop"; an array, even an empty one, is included and gives
// "tool_calls".
Json chat_payload(const Json& content, const Json& tool_calls, const Json& usage) {
  Json message = Json{{"role", "assistant"}, {"content", content}};
  if (tool_calls.is_array()) message["tool_calls"] = tool_calls;
  const char* finish = tool_calls.is_array() ? "tool_calls" : "stop";
  return Json{
      {"object", "chat.completion"},
      {"choices", Json::array({Json{
                      {"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
      {"vilmep_billing", usage}};
}

Json gemini_function_call_part(const std::string& name, const Json& args,
                               const std::optional<std::string>& thought_signature) {
  Json part = Json{{"function_call", Json{{"name", name}, {"args", args}}}};
  if (thought_signature) part["thought_signature"] = *thought_signature;
  return part;
}

Json gemini_text_part(const std::string& text) {
  return Json{{"text", text}};
}

// The usage record appears twice: its token counts are copied into usage_metadata under Gemini's
// names, and the whole record goes into vilmep_billing. With billing(10, 2, 0.01) the counts are
// 10 and 2; a count missing from the record becomes 0.
Json gemini_payload(std::vector<Json> parts, const Json& usage) {
  Json content = Json{{"role", "model"}, {"parts", Json(std::move(parts))}};
  return Json{{"candidates",
               Json::array({Json{{"content", std::move(content)}, {"finish_reason", "STOP"}}})},
              {"usage_metadata", Json{{"prompt_token_count", usage.value("input_tokens", 0)},
                                      {"candidates_token_count", usage.value("output_tokens", 0)}}},
              {"vilmep_billing", usage}};
}

StandinReply relay_reply(const Json& payload) {
  return StandinReply::json(200, {{"success", true}, {"payload", payload}, {"response_code", 200}});
}

StandinReply stalled_reply(const Json& payload, std::chrono::milliseconds delay) {
  StandinReply reply = relay_reply(payload);
  reply.delay = delay;
  return reply;
}

StandinReply payment_refused() {
  return StandinReply::json(402, {{"success", false},
                                  {"payload", {{"error", "insufficient balance"}}},
                                  {"response_code", 402}});
}

// The text breaks off inside the payload object while the content type still announces JSON, so a
// client gets as far as parsing and fails there, not on the status.
StandinReply malformed_body() {
  return StandinReply::text(200, "{\"success\": true, \"payload\": {", "application/json");
}

// Picks the reply's form from the one body key present, then applies the status and delay common
// to all forms.
StandinReply reply_from_script(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a scripted reply must be an object");
  // Each key present counts as 1, so an entry with both "payload" and "json" sums to 2 and is
  // refused. A sum of 0 is accepted and ends in the text branch with an empty body.
  const int forms = static_cast<int>(entry.contains("payload")) +
                    static_cast<int>(entry.contains("json")) +
                    static_cast<int>(entry.contains("body"));
  if (forms > 1) {
    throw std::invalid_argument("a scripted reply holds one of \"payload\", \"json\", \"body\"");
  }
  StandinReply reply;
  if (entry.contains("payload")) {
    reply = relay_reply(entry.at("payload"));
  } else if (entry.contains("json")) {
    reply = StandinReply::json(entry.value("status", 200), entry.at("json"));
  } else {
    reply = StandinReply::text(entry.value("status", 200), entry.value("body", std::string()),
                               entry.value("content_type", std::string("application/json")));
  }
  // The default is the status the chosen branch already set, so this changes only a "payload"
  // entry that names its own. With "status": 500 such an entry is sent as HTTP 500, while
  // response_code inside its envelope stays 200.
  reply.status = entry.value("status", reply.status);
  reply.delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
  return reply;
}

// Entries are converted and queued one at a time, so a bad entry throws only when it is reached,
// after the ones before it have been queued.
void load_reply_script(BackendStandin& standin, const Json& script) {
  if (!script.is_object()) throw std::invalid_argument("a reply script must be an object");
  for (const auto& [route, replies] : script.items()) {
    if (!replies.is_array())
      throw std::invalid_argument("the replies of " + route + " must be a list");
    for (const Json& entry : replies)
      standin.script(route, reply_from_script(entry));
  }
}

}  // namespace test_support::model_replies
