/*
 * Translates between catalogue models and the relay's JSON. set_model_params gives the base body
 * to which the provider adds input and tools, request_model picks the model for requests after the
 * first, and collate_text reads the answer text out of a reply, throwing OpenAIReplyError where
 * the shape is wrong.
 */
#include "vilmep/ai/openai_settings.hpp"

#include <string_view>

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/openai_reply_error.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai::openai {

namespace {

// The list member `key` of `object`, an empty list when absent.
const json::Json& list_member(const json::Json& object, std::string_view key,
                              std::string_view what) {
  // Static, because the function returns a reference that must stay valid after it ends. Only an
  // absent key gives the empty list; a present null throws.
  static const json::Json empty = json::Json::array();
  const auto it = object.find(key);
  if (it == object.end()) return empty;
  if (!it->is_array()) throw OpenAIReplyError(std::string(what) + " is not a list");
  return *it;
}

}  // namespace

json::Json set_model_params(LlmModel model) {
  json::Json params = json::Json::object();
  params["model"] = model.id();
  // A setting the model does not have is left out of the body, not sent as null.
  if (const auto temperature = model.temperature()) params["temperature"] = *temperature;
  if (const auto effort = model.openai_reasoning_effort()) {
    params["reasoning"] = {{"effort", enum_value(*effort)}};
  }
  if (const auto verbosity = model.openai_verbosity()) {
    params["text"] = {{"verbosity", enum_value(*verbosity)}};
  }
  if (const auto tier = model.openai_service_tier()) params["service_tier"] = enum_value(*tier);
  return params;
}

LlmModel request_model(LlmModel model) {
  // Read at each call, so a boost switched on during the loop takes effect with the next request;
  // an unset value means no boost.
  const bool boost = get_issue().thinking_boost.get().value_or(false);
  return boost ? get_boost_model(model) : model;
}

std::string collate_text(const json::Json& response) {
  if (!response.is_object()) throw OpenAIReplyError("the reply is not an object");
  std::string text;
  for (const json::Json& item : list_member(response, "output", "\"output\"")) {
    if (!item.is_object()) throw OpenAIReplyError("an output item is not an object");
    const auto type = item.find("type");
    if (type == item.end() || *type != "message") continue;
    for (const json::Json& part : list_member(item, "content", "a message's \"content\"")) {
      if (!part.is_object()) throw OpenAIReplyError("a message part is not an object");
      const auto part_type = part.find("type");
      if (part_type == part.end() || *part_type != "output_text") continue;
      const auto part_text = part.find("text");
      if (part_text == part.end() || !part_text->is_string()) {
        throw OpenAIReplyError("an \"output_text\" part has no text");
      }
      // Parts are joined with no separator: "Hel" and "lo" give "Hello". A reply without text
      // parts gives "".
      text += part_text->get_ref<const std::string&>();
    }
  }
  return text;
}

}  // namespace vilmep::ai::openai
