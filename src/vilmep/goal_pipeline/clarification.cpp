// The clarification rounds: the model's questions answered one by one, blank answers replaced by
// the defaults, and the goal rewritten after every answered round.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/env.hpp"
#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/goal_questioner.hpp"
#include "vilmep/goals/goal_refiner.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

// The user's answer stripped of outer white space, or the question's default when blank.
aio::Awaitable<std::string> get_clarification_answer(std::string question) {
  const std::string_view default_answer =
      question == CATCH_ALL_QUESTION ? DEFAULT_CATCH_ALL_ANSWER : DEFAULT_CLARIFICATION_ANSWER;
  const std::string submitted = co_await ask_for_text(
      InputMode::WAITING_FOR_TEXT, "Enter your answer (Ctrl+S/Ctrl+Enter to submit)");
  std::string answer = text::strip(submitted);
  co_return answer.empty() ? std::string(default_answer) : answer;
}

// The goal text with the typed directives on lines of their own, as the last goal keeps it.
std::string with_directives(const std::string& goal, const std::vector<std::string>& directives) {
  std::string text = goal;
  for (const std::string& directive : directives)
    text += "\n" + directive;
  return text;
}

aio::Awaitable<void> run_goal_refiner() {
  const std::string mode(enum_value(get_workflow_state().workflow_mode));
  app().disable_input("Refining the " + mode + " based on clarifications");
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const std::string previous = issue->clarified_goal.value_or(issue->goal);
  std::string rewritten = co_await goal_refiner(*issue);
  issue->clarified_goal = rewritten;
  if (rewritten == previous) {
    cout("\nThe " + mode + " remains unchanged after clarification.", "yellow");
    co_return;
  }
  const std::string final_goal = with_directives(rewritten, issue->directives);
  get_workflow_state().last_goal = final_goal;
  cout("\nThe " + mode + " has been updated based on your clarifications:\n", "green");
  cout(framed(final_goal), "markdown");
  save_last_goal(final_goal);
}

// One round: the questions numbered from 1, each answered; answers stored after the last one.
aio::Awaitable<std::vector<Clarification>> ask_round(std::vector<std::string> questions) {
  cout("\nPlease provide answers to the following questions.", "green");
  cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to reset; macOS users may use Cmd.", "white");
  cout(
      "\nNote: If you're not sure, you can say 'I don't know', 'You decide', etc. or leave the "
      "answer blank; Vilmep will make an appropriate decision.",
      "white");
  std::vector<Clarification> round;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    cout("\nQ" + number + ": " + questions[i]);
    std::string answer = co_await get_clarification_answer(questions[i]);
    cout("A" + number + ": " + answer, "blue");
    round.push_back({questions[i], std::move(answer)});
  }
  co_return round;
}

}  // namespace

aio::Awaitable<void> run_goal_questioner(bool epic) {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  issue->clarification = std::vector<Clarification>{};
  issue->clarified_goal = issue->goal;
  for (int round = 0; round < MAX_CLARIFICATION_ROUNDS; ++round) {
    app().disable_input("Thinking about the " +
                        std::string(enum_value(get_workflow_state().workflow_mode)));
    std::vector<std::string> questions = co_await goal_questioner(*issue, epic);
    if (questions.empty()) break;
    const std::vector<Clarification> answered = co_await ask_round(std::move(questions));
    issue->clarification->insert(issue->clarification->end(), answered.begin(), answered.end());
    co_await run_goal_refiner();
  }
  cout("\nNo further clarification needed.", "green");
  WorkflowState& workflow = get_workflow_state();
  if (epic) {
    if (!workflow.epic || !workflow.epic->is_object()) workflow.epic = json::Json::object();
    (*workflow.epic)["text"] = *issue->clarified_goal;
  }
  workflow.input_mode = InputMode::COMMAND;
}

}  // namespace vilmep::goal_pipeline
