/*
 * Has a model shorten an epic: the text is framed as a prompt, sent to the models for the
 * SUMMARIES purpose, and the first answer comes back trimmed. MAX_EPIC_LENGTH acts only through
 * the wording of the prompt; the length of the answer is not checked.
 */
#include "vilmep/goals/epic_digest.hpp"

#include <stdexcept>

#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/env.hpp"

namespace vilmep {

std::string build_epic_digest_prompt(std::string_view epic_text) {
  return "Summarize the epic below in about " + std::to_string(MAX_EPIC_LENGTH) +
         " characters\nor less if feasible. Preserve its overall intent and the "
         "constraints.\n\n# Epic\n```\n" +
         std::string(epic_text) + "\n```\n";
}

aio::Awaitable<std::string> epic_digest(std::string epic_text) {
  std::string prompt = build_epic_digest_prompt(epic_text);
  std::vector<LlmModel> models = ai::get_model_catalog(LlmPurpose::SUMMARIES);
  json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt));
  const json::Json& answer = ai::first_answer(results);
  // The type test must come first, because get_ref may only ask for a string when the value holds
  // one.
  if (!answer.is_string() || text::strip(answer.get_ref<const std::string&>()).empty()) {
    throw std::invalid_argument("The epic summarizer returned an empty or invalid summary.");
  }
  co_return text::strip(answer.get_ref<const std::string&>());
}

}  // namespace vilmep
