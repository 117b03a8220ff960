/*
 * Turns the saved context of the previous goal into a short summary written by a model.
 * prior_context_loader drives the steps: it looks for the file, has load_prev_goal_context read
 * and check it, wraps the text with build_prior_context_prompt and sends that to the model
 * gateway. The local steps come first, so a model is asked only once there is readable text to
 * summarise.
 */
#include "vilmep/goals/prior_context_loader.hpp"

#include <exception>
#include <stdexcept>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

std::optional<std::string> load_prev_goal_context(const std::filesystem::path& project_root) {
  const std::filesystem::path file_path = project_root / PREV_GOAL_CONTEXT_FILE;
  try {
    std::string text = read_settings_file(project_root, PREV_GOAL_CONTEXT_FILE);
    // Throwing here sends bad UTF-8 down the same path as a failed read: one warning with the path
    // and the reason, then nullopt.
    if (!text::is_valid_utf8(text)) throw std::runtime_error("the file is not valid UTF-8 text");
    return text;
  } catch (const std::exception& e) {
    logging::get_logger().warning("Unable to read previous goal context from {}: {}",
                                  file_path.string(), e.what());
    return std::nullopt;
  }
}

std::string build_prior_context_prompt(std::string_view context) {
  return "\n# Task\nA task was previously completed and the details of the task provide useful\n"
         "context for any new related tasks. The details of the previous task are\nprovided in "
         "the following sections:\n\n  - Goal: The previous goal.\n  - Implementation Plan: The "
         "implementation plan that was created to achieve\n    the goal.\n  - Code Changes: A "
         "brief summary of the code changes that were made. Full\n    code changes are not "
         "provided and it is not known if the changes were\n    successful in achieving the "
         "goal.\n  - Previous Goal Context: If the previous task was itself a continuation of "
         "an\n    earlier task, a summary of that earlier goal and implementation.\n\nYour task "
         "is to summarise the key points of the previous task appropriately\nfor a developer to "
         "read as context for new related tasks.\n\n# Previous Task Details\n```markdown\n" +
         std::string(context) + "\n```\n";
}

aio::Awaitable<std::optional<std::string>> prior_context_loader(const Issue& issue) {
  auto& log = logging::get_logger();
  log.info("==PRIOR_CONTEXT_LOADER==");
  const std::filesystem::path path = get_project_state().project_root / PREV_GOAL_CONTEXT_FILE;
  // A project without an earlier goal is an ordinary case, so it is settled here with an info
  // line, before the loader whose failures are logged as warnings. A folder of that name counts as
  // no file too.
  if (!std::filesystem::is_regular_file(path)) {
    log.info("No last goal context file found; skipping summarisation.");
    co_return std::nullopt;
  }
  std::optional<std::string> context = load_prev_goal_context(get_project_state().project_root);
  // Only a failed read stops here. An empty file gives an optional that holds "", which passes
  // this test and is still sent to the model.
  if (!context) {
    log.info("Previous goal context file could not be read; skipping summarisation.");
    co_return std::nullopt;
  }
  std::string prompt = build_prior_context_prompt(*context);
  log.debug("{}", prompt);
  std::optional<ai::FamilyName> preferred;
  if (issue.llm_family) preferred = *issue.llm_family;
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::SUMMARIES, ThinkingLevel::DEFAULT, preferred);
  json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt));
  const json::Json& answer = ai::first_answer(results);
  // The type is tested first because get_ref throws on a JSON value of another type; null, an
  // object or "" all fall through to nullopt.
  if (answer.is_string() && !answer.get_ref<const std::string&>().empty()) {
    co_return answer.get<std::string>();
  }
  co_return std::nullopt;
}

}  // namespace vilmep
