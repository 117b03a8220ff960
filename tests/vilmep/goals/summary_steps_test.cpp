// The small model steps: the commit title, the previous goal's context and the epic summary,
// against scripted providers.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goals/epic_digest.hpp"
#include "vilmep/goals/goal_headline.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/goals/prior_context_loader.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Tests three small steps that turn text into a summary with one model call: the commit headline,
// the previous goal's context and the epic digest. Each test sets the goal or writes the context
// file, scripts the model's answer, then checks the returned text along with the prompt or log
// lines. The steps treat bad answers differently: the headline falls back to the goal's text, the
// context loader gives nothing for an empty answer, and the digest throws.
class SummarySteps : public BackendTest {
 protected:
  SummarySteps() { sign_in(std::chrono::hours(1)); }
  // Assigns into the existing record, so pointers to it stay valid while its contents are
  // replaced.
  void set_goal(const std::string& text) { *get_workflow_state().issue = issue_builder(text); }
};

TEST_F(SummarySteps, HeadlineSummarisesTheClarifiedGoalWithoutDirectives) {
  set_goal("Add caching #commit");
  get_workflow_state().issue->clarified_goal = "Add an LRU cache #focus(src/**) #commit";
  ScriptedProviders providers(
      [](const ProviderCallRecord&) { return answer("  Add LRU cache\n"); });
  EXPECT_EQ(run(goal_headline()), "Add LRU cache");
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_EQ(providers.calls()[0].prompt,
            "\nYou are an AI assistant tasked with generating very concise, single-line "
            "summaries\nof user goals for commit messages. The summary should capture the essence "
            "of the goal\nin a human-readable format, suitable for the first line of a commit "
            "message.\n\nConstraints:\n\n  - The summary should be 80 characters or less.\n\n  - "
            "The summary should be a continuous single line.\n\nHere is the goal to "
            "summarize:\n\n```\nAdd an LRU cache\n```\n\nPlease provide only the single-line "
            "summary, nothing else.\n");
  EXPECT_FALSE(providers.calls()[0].params.response_format);
  // The log holds the model's raw answer with its blanks and line break, while the returned
  // headline is trimmed.
  EXPECT_THAT(log_.lines(), Contains("INFO Generated one-line goal:   Add LRU cache\n"));
}

TEST_F(SummarySteps, HeadlineFallsBackWithoutFailing) {
  struct Case {
    std::string clarified;
    std::function<ai::ProviderReply(const ProviderCallRecord&)> reply;
    std::string title;
    std::string warning;
  };
  // The fallback depends on where it went wrong. A blank or missing answer gives the goal with its
  // directives stripped, such as "Fix it well". An exception gives the original goal, "Fix it",
  // even though a clarified one exists. A clarified goal made only of directives also leads to
  // "Fix it", without asking the model.
  const std::vector<Case> cases = {
      {"#commit #yolo", nullptr, "Fix it", "WARNING Processed goal is empty. Using original goal."},
      {"", [](const ProviderCallRecord&) { return answer(" \n "); }, "Fix it",
       "WARNING LLM returned an empty or invalid summary after optimization. Using processed "
       "goal."},
      {"Fix it well", [](const ProviderCallRecord&) { return ai::ProviderReply{}; }, "Fix it well",
       "WARNING LLM did not return a valid summary. Using processed goal."},
      {"Fix it well",
       [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); },
       "Fix it", "ERROR Error calling LLM for one-line goal summary: down"},
  };
  for (const Case& c : cases) {
    set_goal("Fix it #commit");
    get_workflow_state().issue->clarified_goal = c.clarified;
    // Emptied for each case, so a warning from an earlier one can't satisfy the check.
    log_.clear();
    ScriptedProviders providers(
        c.reply ? c.reply : [](const ProviderCallRecord&) { return answer("unexpected"); });
    EXPECT_EQ(run(goal_headline()), c.title) << c.clarified;
    EXPECT_THAT(log_.lines(), Contains(c.warning)) << c.clarified;
    if (!c.reply) {
      EXPECT_TRUE(providers.calls().empty());
    }
  }
}

TEST_F(SummarySteps, PriorContextIsSummarisedWhenTheFileReads) {
  const Issue issue = issue_builder("x #llm-family(gemini)");
  EXPECT_EQ(run(prior_context_loader(issue)), std::nullopt);
  EXPECT_THAT(log_.lines(),
              Contains("INFO No last goal context file found; skipping summarisation."));

  // The byte \xff can't occur in UTF-8, so the file exists but can't be read as text. The step
  // warns and gives nothing instead of failing.
  write_file(dir_.path() / ".vilmep" / "prev_goal_context.md", "bad \xff bytes");
  EXPECT_EQ(run(prior_context_loader(issue)), std::nullopt);
  EXPECT_THAT(log_.lines(),
              Contains(HasSubstr("WARNING Unable to read previous goal context from " +
                                 (dir_.path() / ".vilmep/prev_goal_context.md").string())));

  // A link in the file's place is not followed: what it leads to is never read.
  TempDir outside;
  write_file(outside / "secret.md", "OUTSIDE");
  std::filesystem::remove(dir_.path() / ".vilmep" / "prev_goal_context.md");
  std::filesystem::create_symlink(outside / "secret.md",
                                  dir_.path() / ".vilmep" / "prev_goal_context.md");
  EXPECT_EQ(run(prior_context_loader(issue)), std::nullopt);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("is a symbolic link, not a real file")));
  // The link is removed first so that the next write creates a real file in its place.
  std::filesystem::remove(dir_.path() / ".vilmep" / "prev_goal_context.md");

  write_file(dir_.path() / ".vilmep" / "prev_goal_context.md", "");
  ScriptedProviders providers(
      [](const ProviderCallRecord& call) { return answer(call.index == 0 ? "  " : ""); });
  // An empty file is still sent to the model. Its answer is returned untrimmed, so two blanks
  // count as a summary and only an empty string becomes nullopt.
  EXPECT_EQ(run(prior_context_loader(issue)), "  ");
  EXPECT_EQ(run(prior_context_loader(issue)), std::nullopt);
  EXPECT_THAT(providers.calls()[0].prompt, ::testing::EndsWith("```markdown\n\n```\n"));
  // The family comes from the directive in the issue passed in, as the workflow's own goal was
  // never set here.
  EXPECT_EQ(providers.calls()[0].model.family(), LlmFamily::GEMINI);
}

TEST_F(SummarySteps, EpicDigestTrimsAndRefusesBlankAnswers) {
  ScriptedProviders providers([](const ProviderCallRecord& call) {
    return answer(call.index == 0 ? "\n\nShort epic.\n" : " ");
  });
  // The answer is trimmed but the epic is not: its own line breaks appear as empty lines inside
  // the fence.
  EXPECT_EQ(run(epic_digest("\nThe epic.\n")), "Short epic.");
  EXPECT_EQ(providers.calls()[0].prompt,
            "Summarize the epic below in about 2000 characters\nor less if feasible. Preserve its "
            "overall intent and the constraints.\n\n# Epic\n```\n\nThe epic.\n\n```\n");
  // Caught by hand because the message is checked too; EXPECT_THROW would compare only the type.
  try {
    run(epic_digest("e"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "The epic summarizer returned an empty or invalid summary.");
  }
}

TEST_F(SummarySteps, NoAnswerAtAllIsATypedError) {
  ScriptedProviders none([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
  EXPECT_THROW(run(epic_digest("e")), ai::NoAnswerError);
  // The file has to exist, since without it the loader returns before it asks the model and no
  // error would arise.
  write_file(dir_.path() / ".vilmep" / "prev_goal_context.md", "ctx");
  EXPECT_THROW(run(prior_context_loader(Issue{})), ai::NoAnswerError);
}

}  // namespace
}  // namespace vilmep::testing
