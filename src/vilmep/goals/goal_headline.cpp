/*
 * Produces a commit title in two stages, each with a fallback. First the goal text is freed of its
 * directives and set into a prompt, then a model is asked for the title. An empty reply yields the
 * directive-free text, while a caught exception, or a goal that consists only of directives,
 * yields the original goal. That original is copied before the first suspension, so the fallback
 * does not depend on the shared record staying unchanged.
 */
#include "vilmep/goals/goal_headline.hpp"

#include <exception>
#include <optional>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

logging::Logger& goal_headline_log() {
  return logging::get_logger();
}

// Stage two: the model call; nullopt when it failed.
aio::Awaitable<std::optional<std::string>> ask_model(std::string prompt, std::string processed) {
  std::optional<LlmFamily> family = get_workflow_state().issue->llm_family;
  std::optional<ai::FamilyName> preferred;
  // Without a family in the goal record the preference stays empty.
  if (family) preferred = *family;
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::ONE_LINE_GOAL, ThinkingLevel::DEFAULT, preferred);
  json::Json answer = co_await ai::model_gateway(std::move(models), std::move(prompt));
  // The order matters: the emptiness test guards answer[0], and the type test guards get_ref. A
  // reply that is neither null nor a string passes on; get_ref then throws and goal_headline falls
  // back to the original goal.
  if (answer.empty() || answer[0].is_null() ||
      (answer[0].is_string() && answer[0].get_ref<const std::string&>().empty())) {
    goal_headline_log().warning("LLM did not return a valid summary. Using processed goal.");
    co_return processed;
  }
  const std::string& reply = answer[0].get_ref<const std::string&>();
  goal_headline_log().info("Generated one-line goal: {}", reply);
  std::string title = text::strip(reply);
  // A reply of blanks only gets past the earlier test and is caught here, after trimming.
  if (!title.empty()) co_return title;
  goal_headline_log().warning(
      "LLM returned an empty or invalid summary after optimization. Using processed goal.");
  co_return processed;
}

}  // namespace

std::string build_one_line_goal_prompt(std::string_view processed_goal) {
  // The length limit is a request to the model; a longer reply is returned as it is.
  return "\nYou are an AI assistant tasked with generating very concise, single-line summaries\n"
         "of user goals for commit messages. The summary should capture the essence of the "
         "goal\nin a human-readable format, suitable for the first line of a commit "
         "message.\n\nConstraints:\n\n  - The summary should be 80 characters or less.\n\n  - "
         "The summary should be a continuous single line.\n\nHere is the goal to "
         "summarize:\n\n```\n" +
         std::string(processed_goal) +
         "\n```\n\nPlease provide only the single-line summary, nothing else.\n";
}

aio::Awaitable<std::string> goal_headline() {
  goal_headline_log().info("==GOAL_HEADLINE==");
  // The goal record must be set: it is dereferenced outside the try blocks, so no fallback
  // applies.
  const Issue& issue = *get_workflow_state().issue;
  const std::string goal = issue.goal;
  std::string processed;
  std::string prompt;
  try {
    processed = strip_all_directives(issue.current_goal_text());
    if (processed.empty()) {
      goal_headline_log().warning("Processed goal is empty. Using original goal.");
      co_return goal;
    }
    prompt = build_one_line_goal_prompt(processed);
  } catch (const std::exception& e) {
    goal_headline_log().exception("Error building prompt for one-line goal summary: {}", e.what());
    co_return goal;
  }
  std::optional<std::string> title;
  // Only exceptions derived from std::exception become a fallback. Cancellation reaches the caller
  // only as long as its type does not derive from that class.
  try {
    title = co_await ask_model(std::move(prompt), processed);
  } catch (const std::exception& e) {
    goal_headline_log().error("Error calling LLM for one-line goal summary: {}", e.what());
  }
  // The title is unset only when the model call threw.
  co_return title ? *title : goal;
}

}  // namespace vilmep
