// The settings part of an OpenAI (Responses-style) request, the model a request is sent to while
// the goal's thinking boost is on, and the answer text of a reply.
//
//   LlmModel sent = openai::request_model(model);          // the boost model while boosting
//   json::Json body = openai::set_model_params(sent);     // {"model", "temperature", ...}
//   std::string text = openai::collate_text(reply);
//
// Settings are built afresh for the model a request goes to, so the "model" sent, its settings
// and the model name handed to the relay always describe the same catalogue member. Enumerated
// settings go out as their wire values ("xhigh"), never as member names. Loop thread only
// (request_model reads the goal record).
#pragma once

#include <string>

#include "base/json/json.hpp"

#include "vilmep/models/model_catalog.hpp"

namespace vilmep::ai::openai {

// A new map: "model" (the id), then "temperature", "reasoning": {"effort"}, "text":
// {"verbosity"} and "service_tier", each only when the model has that setting.
json::Json set_model_params(LlmModel model);

// get_boost_model(model) while the goal record's "thinking_boost" is set, else `model`. Throws
// the session's "not initialized" error before the session record exists.
LlmModel request_model(LlmModel model);

// The "output_text" parts of the reply's "message" items joined without separator; "" when
// there are none. Throws OpenAIReplyError when "output", an item, a part or a part's "text" is
// not of its expected kind.
std::string collate_text(const json::Json& response);

}  // namespace vilmep::ai::openai
