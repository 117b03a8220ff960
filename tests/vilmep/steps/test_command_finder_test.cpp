// Test-command discovery with scripted models behind the real gateway, the real shell command
// policy and the recording terminal application for the approval.
#include "vilmep/steps/test_command_finder.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/digest.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"

#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/steps/execution_steps_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Command = std::optional<std::string>;

// Runs the finder against a model with a fixed reply and keeps what the model was sent, so that
// tests can look at the result, the request and any question put to the user.
class TestCommandFinder : public ExecutionStepTest {
 protected:
  Command discover(const std::string& reply) {
    ScriptedProviders providers([&](const ProviderCallRecord&) { return answer(reply); });
    Command command = run(test_command_finder());
    // Saved in the fixture because `providers` ends with this function.
    calls_ = providers.calls();
    return command;
  }
  // Looks through all the recorded terminal calls, so a test that asks twice has to clear
  // app_.calls in between.
  bool was_asked() const {
    for (const Call& call : app_.calls) {
      if (call.op == "get_choice") return true;
    }
    return false;
  }
  // The requests of the latest discover(); each call replaces them.
  std::vector<ProviderCallRecord> calls_;
};

// The restricted shell judges options as well as programs: plain `make test` runs, while the same
// command with `-f` and another makefile is blocked.
TEST_F(TestCommandFinder, ItsShellMayProbeTheRunnersOnTheListWithSafeOptions) {
  write_file(root() / "Makefile", "test:\n\t@echo tests-ran\n");
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("NONE"); });
  // These are the tool calls the scripted model makes before it answers. Their outputs are stored
  // in the same order.
  providers.set_tool_script([](const ProviderCallRecord&) {
    return std::vector<ScriptedToolCall>{
        {"restricted_shell", {{"command", "make test"}}},
        {"restricted_shell", {{"command", "make test -f ../other.mk"}}}};
  });
  EXPECT_EQ(run(test_command_finder()), std::nullopt);
  ASSERT_EQ(providers.calls().size(), 1u);
  const std::vector<std::string>& outputs = providers.calls()[0].tool_outputs;
  ASSERT_EQ(outputs.size(), 2u);
  // The makefile's own text shows that the command really ran and was not just let through.
  EXPECT_THAT(outputs[0], HasSubstr("tests-ran"));
  EXPECT_THAT(outputs[1],
              HasSubstr("BLOCKED: The '-f' option is not allowed for the 'make' command."));
}

TEST_F(TestCommandFinder, ThePromptIsTheInstructionsAndTheFolderTree) {
  issue().llm_family = LlmFamily::ANTHROPIC;
  // No project files are set yet, so the folder tree at the end of the prompt is empty.
  discover("NONE");
  ASSERT_EQ(calls_.size(), 1u);
  const std::string& prompt = calls_[0].prompt;
  // The whole text, byte for byte: 94 instruction lines, then the empty tree and a line break.
  EXPECT_EQ(prompt.size(), 5022u);
  // Size and digest pin the full text; after an intended change of wording both need new values.
  // The substring checks below help to find which part differs. The size is in bytes, so a curly
  // quote or an arrow counts as three.
  EXPECT_EQ(crypto::sha256_hex(prompt),
            "00c8a70e83c077aa5c212f7505a2fa90477c50b57478a96e1e50c4960da84fba");
  EXPECT_TRUE(
      prompt.starts_with("\n# Task\nYou are an agent that must determine the **single "
                         "most likely command** to\n"));
  EXPECT_THAT(prompt, HasSubstr("  “dry-run/collect-only” probes over running the full test "
                                "suite.\n"));
  EXPECT_THAT(prompt, HasSubstr("`.travis.yml`, `azure-pipelines.yml` → extract the exact test "
                                "step\n"));
  EXPECT_THAT(prompt, HasSubstr("\n1. **CI configs** (highest signal):  \n"));
  EXPECT_THAT(prompt, HasSubstr("\n## Available tools    \n- `list_folder`"));
  // Fourteen prompt lines end in a blank on purpose. An editor that strips trailing blanks from
  // the source would change the prompt, and this count points straight at the cause.
  int trailing = 0;
  for (const std::string& line : text::splitlines(prompt))
    trailing += line.ends_with(" ") ? 1 : 0;
  EXPECT_EQ(trailing, 14);
  EXPECT_TRUE(prompt.ends_with("# Codebase Folder Structure\n\n"));

  expect_first_model(calls_[0].model, LlmPurpose::DISCOVER_TESTS, LlmFamily::ANTHROPIC);
  EXPECT_EQ(calls_[0].params.tools, (std::vector<std::string>{"list_folder", "fetch_file_digests",
                                                              "view_file", "restricted_shell"}));
  EXPECT_FALSE(calls_[0].params.response_format);
  EXPECT_THAT(log_.lines(), Contains("INFO ==TEST_COMMAND_FINDER=="));
  EXPECT_THAT(log_.lines(), Contains("INFO Testing command: NONE"));

  // The tree gives counts instead of file names: setup.py becomes "1 file" under the root and
  // test_a.py "1 file" under tests/.
  get_project_state().project_files = {"tests/test_a.py", "setup.py"};
  discover("pytest");
  EXPECT_TRUE(calls_[0].prompt.ends_with(
      "# Codebase Folder Structure\n./\n├── 1 file\n└── tests/\n    └── 1 file\n"));
}

// Fences, their language tag, backticks and outer blanks are removed, and the first remaining line
// is the command. "NONE" in any case means no command, but just as the whole answer:
// "--capture=none" is untouched. An empty reply gives an empty string, which differs from nullopt.
TEST_F(TestCommandFinder, TheAnswerIsCleanedToOneCommand) {
  const struct {
    std::string reply;
    Command command;
  } cases[] = {
      {"pytest", "pytest"},
      {"`pytest`", "pytest"},
      {"  make test\n", "make test"},
      {"```bash\npytest -q\n```", "pytest -q"},
      {"```\n\n`npm test`\n```\n", "npm test"},
      {"pytest --capture=none", "pytest --capture=none"},
      {"make test\nrm -rf /", "make test"},
      {"NONE", std::nullopt},
      {"`none`", std::nullopt},
      {"\nNone\n", std::nullopt},
      {"", ""},
      {"``", ""},
  };
  for (const auto& c : cases) {
    start_case();
    EXPECT_EQ(discover(c.reply), c.command) << c.reply;
    // The line `rm -rf /` is cut off before the policy sees the command, so there is nothing to
    // ask about.
    EXPECT_FALSE(was_asked()) << c.reply;
  }
}

TEST_F(TestCommandFinder, ACommandThePolicyBlocksNeedsConsent) {
  // The policy refuses this command without consent, which makes each case depend on who may give
  // it.
  const std::string blocked = "rm -rf build; pytest";
  // Consent comes from the user's choice or, when nobody can be asked, from yolo. A full-auto or
  // unattended run without yolo gets no question and no command.
  const struct {
    const char* what;
    bool full_auto;
    bool unattended;
    bool yolo;
    std::string choice;  // "" when nobody may be asked
    Command command;
  } cases[] = {
      {"the user denies", false, false, false, "d", std::nullopt},
      {"the user grants it for the goal", false, false, false, "g", blocked},
      {"the user allows everything", false, false, false, "y", blocked},
      {"a full-auto goal asks nobody", true, false, false, "", std::nullopt},
      {"an unattended run without yolo", false, true, false, "", std::nullopt},
      {"an unattended run with yolo", false, true, true, "", blocked},
  };
  for (const auto& c : cases) {
    start_case();
    // was_asked() reads this list, so a question from an earlier case would count for this one.
    app_.calls.clear();
    // A grant left from an earlier case would let the same command pass without a question.
    get_workflow_state().approved_shell_commands.clear();
    issue().full_auto = c.full_auto;
    issue().yolo.set(c.yolo);
    session().cli_options = json::Json::object();
    // A "goal" entry among the command-line options is what makes the run count as unattended.
    if (c.unattended) session().cli_options["goal"] = "goals.md";
    if (!c.choice.empty()) app_.choices.push_back(c.choice);
    // The reply is wrapped in backticks but the result is not: the answer is cleaned before it is
    // judged and shown.
    EXPECT_EQ(discover("`" + blocked + "`"), c.command) << c.what;
    EXPECT_EQ(was_asked(), !c.choice.empty()) << c.what;
    if (was_asked()) {
      // The user must see the full command that the choice is about.
      EXPECT_THAT(app_.printed_text(), HasSubstr("\n" + blocked)) << c.what;
    }
    // A refusal gives the caller the same nullopt as the answer NONE; the warning in the log tells
    // them apart.
    if (!c.command) {
      EXPECT_THAT(log_.lines(), Contains(HasSubstr("WARNING Discovered test command refused: ")))
          << c.what;
    }
  }
}

TEST_F(TestCommandFinder, AGrantIsRememberedForTheGoal) {
  // One choice is queued for two discoveries, so the second has to succeed on the remembered
  // grant.
  app_.choices.push_back("g");
  EXPECT_EQ(discover("rm -rf build; pytest"), "rm -rf build; pytest");
  // The grant is stored as the exact command text.
  EXPECT_EQ(get_workflow_state().approved_shell_commands,
            (std::set<std::string>{"rm -rf build; pytest"}));
  app_.calls.clear();
  EXPECT_EQ(discover("rm -rf build; pytest"), "rm -rf build; pytest");
  EXPECT_FALSE(was_asked());
}

// Discovery edits nothing, so a failed request has nothing of its own to undo. The work file keeps
// the text written after the checkpoint, whereas the lint step would have restored the older one.
TEST_F(TestCommandFinder, FailuresPropagateWithoutRevertingTheCodeStep) {
  EXPECT_EQ(work_file_after_failed_requests([] { return test_command_finder(); }),
            "edited since\n");
}

}  // namespace
}  // namespace vilmep::testing
