// The chat loop against the backend stand-in (balance, analytics) and scripted model providers
// behind the real gateway, with the recording terminal application.
#include "vilmep/chat/chat_session.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/index/tree_listing.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"
#include "tests/vilmep/chat/chat_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Messages = std::vector<json::Json>;

const Printed kGreen{"\nStarting chat session.", "green"};
const Printed kHowCanIHelp{"\nHow can I help?", "default"};
// Expected last after /end, after an error, and when the input wait is cancelled in chat mode.
// After a reset, a goal launch or a refused balance, the last line is a different one.
const Printed kEnded{"\nChat session ended.", "yellow"};

// The asterisks show that the reply is stored as raw text and printed in the "markdown" style.
ai::ProviderReply text_reply(const ProviderCallRecord&) {
  return answer("**Hi** there");
}

// Each test starts signed in, with a balance of 50 and no card, and with two project files for the
// system message. That is enough for a reply to go through; tests of other conditions change it
// themselves.
class ChatSession : public BillingTest {
 protected:
  ChatSession() {
    sign_in(std::chrono::hours(1));
    put_billing(50, /*card=*/false);
    get_project_state().project_files = {"src/app.py", "README.md"};
  }

  ChatState& chat() { return session().chat; }
  InputMode mode() { return session().workflow.input_mode; }
  // Runs a whole chat to its end, so the scripted inputs must finish it, usually with "/end".
  // Passing true continues the previous conversation.
  void chat_once(bool should_continue = false) { run_and_drain(chat_session(should_continue)); }

  // The printed entries from the first whose text is `text` on.
  std::vector<Printed> printed_from(const std::string& text) {
    for (std::size_t i = 0; i < app_.printed.size(); ++i) {
      if (app_.printed[i].text == text) {
        return {app_.printed.begin() + static_cast<std::ptrdiff_t>(i), app_.printed.end()};
      }
    }
    // Without a match the result is empty, so a comparison with expected entries fails and nothing
    // is read out of range.
    return {};
  }
};

TEST_F(ChatSession, SystemMessageLayout) {
  // The tree comes from the same function that the message uses, so this test pins the text around
  // it. The last check makes sure that the tree is not empty.
  const std::string tree = run(tree_listing({"src/app.py", "README.md"}));
  EXPECT_EQ(run(build_chat_system_message()),
            "\n==VIL==CHAT_INSTRUCTIONS==MEP==\n\n\nYou might be asked questions on how to use the "
            "Vilmep console\napp; information on how to use it is available from the README\nthat "
            "can be downloaded from " +
                readme_url() +
                " using\nthe `fetch_url` tool.\n\n\n\nHere's the codebase structure to help you "
                "answer questions regarding the codebase:\n\n" +
                tree + "\n\n");
  EXPECT_THAT(tree, HasSubstr("app.py"));
}

TEST_F(ChatSession, FreshChatAnswersAndEnds) {
  // An old message and the MAX level are set first, to show that a fresh chat replaces the log and
  // puts the thinking level back to DEFAULT.
  chat().chat_log = {message("user", "an old chat")};
  chat().thinking_level = ThinkingLevel::MAX;
  ScriptedProviders providers(text_reply);
  // The blank line asks again without adding a message, the second input is trimmed before it is
  // stored, and " /END " ends the chat despite its spaces and capitals.
  app_.inputs = {"  \t ", "  Hello there  ", " /END "};
  chat_once();

  const std::string system = run(build_chat_system_message());
  const json::Json greeting = message("assistant", "How can I help?");
  EXPECT_EQ(chat().chat_log,
            (Messages{message("system", system), greeting, message("user", "Hello there"),
                      message("assistant", "**Hi** there")}));
  EXPECT_EQ(chat().visible_chat_log, (Messages{greeting, message("user", "Hello there"),
                                               message("assistant", "**Hi** there")}));
  EXPECT_EQ(mode(), InputMode::COMMAND);
  EXPECT_EQ(chat().thinking_level, ThinkingLevel::DEFAULT);
  EXPECT_FALSE(chat().current_chat_task.valid());

  // Entries 0 to 8 are the start line and the command list, 9 is the greeting, and the last four
  // belong to the exchange and the end line: 10 + 4 = 14.
  ASSERT_EQ(app_.printed.size(), 14u);
  EXPECT_EQ(app_.printed[0], kGreen);
  EXPECT_EQ(app_.printed[1], (Printed{"\nAvailable Chat Commands:", "bold"}));
  EXPECT_EQ(app_.printed[9], kHowCanIHelp);
  EXPECT_EQ(printed_from("\nHello there"),
            (std::vector<Printed>{
                {"\nHello there", "blue"}, {"", "default"}, {"**Hi** there", "markdown"}, kEnded}));
  const Call chat_input{"enable_input", std::string(CHAT_INPUT_PLACEHOLDER)};
  const Call wait{"wait_for_input", ""};
  // Input is enabled before each of the three waits and disabled only while the model answers. The
  // blank line therefore has no "Thinking" step after it. The last call enables input with an
  // empty placeholder for command mode.
  EXPECT_EQ(app_.calls, (std::vector<Call>{chat_input,
                                           wait,
                                           chat_input,
                                           wait,
                                           {"disable_input", "Thinking"},
                                           chat_input,
                                           wait,
                                           {"enable_input", ""}}));

  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  EXPECT_EQ(call.prompt, "Hello there");
  // The model is sent the system message, the greeting and the user message. The reply is the
  // fourth entry and joins the log only after the call, so the comparison stops at three.
  EXPECT_EQ(call.params.messages,
            json::Json(Messages(chat().chat_log.begin(), chat().chat_log.begin() + 3)));
  ASSERT_TRUE(call.params.tools.has_value());
  const std::vector<std::string> first_tools(call.params.tools->begin(),
                                             call.params.tools->begin() + 7);
  EXPECT_EQ(first_tools, (std::vector<std::string>{"list_folder", "fetch_file_digests", "view_file",
                                                   "restricted_shell", "fetch_url", "search_online",
                                                   "start_goal"}));
  EXPECT_THAT(*call.params.tools, Contains("mcp_tool_lookup"));
  EXPECT_THAT(*call.params.tools, Not(Contains("unrestricted_shell")));
  // Chat may look at the project but not change it freely: the access policy is read-only and the
  // tool list above leaves out the unrestricted shell.
  EXPECT_EQ(call.mcp_access_policy, MCPAccessPolicy::READ_ONLY);
  EXPECT_EQ(call.params.response_format, nullptr);
}

// A line with a slash has three possible fates. Chat commands such as /help and /thinking run at
// once, lines that name a command-mode command are refused, and everything else, even a lone "/",
// goes to the model as a message.
TEST_F(ChatSession, CommandsAndCommandModeLines) {
  struct Case {
    bool goal_is_a_command;
    std::vector<std::string> sent;  // prompts that reached the model
  };
  const std::vector<Case> cases = {
      {true, {"/", "/unknown y"}},
      {false, {"/goal do x", "/", "/unknown y"}},
  };
  for (const Case& c : cases) {
    // command_ref is what makes "/goal" known as a command. Without the entry, "/goal do x" is
    // ordinary text and is sent.
    session().command_ref.clear();
    if (c.goal_is_a_command) session().command_ref["/goal"] = "Start a goal";
    ScriptedProviders providers(text_reply);
    app_.printed.clear();
    app_.inputs = {"/help", "/goal do x", "/", "/unknown y", "/thinking max", "/end"};
    chat_once();
    std::vector<std::string> prompts;
    for (const ProviderCallRecord& call : providers.calls())
      prompts.push_back(call.prompt);
    EXPECT_EQ(prompts, c.sent);
    const Printed refusal{
        "\nSome commands can only be run in command mode. Please exit chat mode using /end to "
        "enter command mode.",
        "yellow"};
    EXPECT_EQ(std::count(app_.printed.begin(), app_.printed.end(), refusal),
              c.goal_is_a_command ? 1 : 0);
    EXPECT_THAT(app_.printed, Contains(Printed{"\nThinking level set to: MAX", "green"}));
    // One greeting plus a question and an answer for each prompt sent: 5 entries in the first case
    // and 7 in the second. Commands and refused lines leave no trace in the log.
    EXPECT_EQ(chat().visible_chat_log.size(), 1 + 2 * c.sent.size());
    EXPECT_EQ(mode(), InputMode::COMMAND);
  }
}

TEST_F(ChatSession, ContinueKeepsTheConversation) {
  const Messages log = {message("system", "s"), message("user", "q"), message("assistant", "a")};
  chat().chat_log = log;
  chat().visible_chat_log = {message("user", "q"), message("assistant", "a")};
  app_.inputs = {"/end"};
  chat_once(/*should_continue=*/true);
  // Continuing prints neither the command list nor the greeting, and it adds nothing to either
  // log.
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nContinuing previous chat conversation.", "green"}, kEnded}));
  EXPECT_EQ(chat().chat_log, log);
  EXPECT_EQ(chat().visible_chat_log.size(), 2u);

  // Only the model's history is cleared, while the visible log still holds two messages. An empty
  // history alone makes the chat start anew, and the visible log is then replaced by the greeting.
  chat().chat_log.clear();
  app_.printed.clear();
  app_.inputs = {"/end"};
  chat_once(/*should_continue=*/true);
  // After a restart there is nothing to continue: said, with the way to load a saved chat.
  ASSERT_GE(app_.printed.size(), 2u);
  EXPECT_EQ(app_.printed[0],
            (Printed{"\nThere is no previous chat in this session to continue, so a new chat "
                     "starts. Use /load <filename> in the chat to load a saved transcript.",
                     "yellow"}));
  EXPECT_EQ(app_.printed[1], kGreen);
  EXPECT_EQ(chat().chat_log.size(), 2u);
  EXPECT_EQ(chat().visible_chat_log, (Messages{message("assistant", "How can I help?")}));
}

TEST_F(ChatSession, FailedRepliesBecomeTheApology) {
  struct Case {
    std::string name;
    Responder respond;
    bool logged;
  };
  // An empty answer counts as a failed reply but not as an error, so nothing is logged for it. The
  // last responder returns a default-constructed reply on every call, and that case must log an
  // error.
  const std::vector<Case> cases = {
      {"empty answer", [](const ProviderCallRecord&) { return answer(""); }, false},
      {"every model fails",
       [](const ProviderCallRecord&) -> ai::ProviderReply {
         throw std::runtime_error("relay down");
       },
       true},
      {"tool-call limit", [](const ProviderCallRecord&) { return ai::ProviderReply{}; }, true},
  };
  for (const Case& c : cases) {
    ScriptedProviders providers(c.respond);
    log_.clear();
    app_.inputs = {"Hello", "/end"};
    chat_once();
    const json::Json apology = message("assistant", std::string(kChatApology));
    // The apology goes into both logs like a normal answer, so the user's message is not left
    // without a reply and the chat carries on to "/end".
    EXPECT_EQ(chat().chat_log.back(), apology) << c.name;
    EXPECT_EQ(chat().visible_chat_log.back(), apology) << c.name;
    EXPECT_THAT(app_.printed, Contains(Printed{std::string(kChatApology), "markdown"})) << c.name;
    const std::vector<std::string> lines = log_.lines();
    // Only the start of the line is compared, because the rest depends on which failure occurred.
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("ERROR Error during chat AI call: ");
    });
    EXPECT_EQ(logged, c.logged) << c.name;
  }
}

TEST_F(ChatSession, RefusedBalanceEndsTheChat) {
  put_billing(0, /*card=*/false);
  ScriptedProviders providers(text_reply);
  // No "/end" is scripted: the refusal has to end the chat by itself, as another wait would fail
  // for lack of input.
  app_.inputs = {"Hello"};
  chat_once();
  EXPECT_TRUE(providers.calls().empty());
  EXPECT_EQ(app_.printed.back(), (Printed{"\nInsufficient balance, unable to continue.", "red"}));
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
  EXPECT_EQ(mode(), InputMode::COMMAND);
  // The user's message is stored before the balance is checked, so it stays in both logs although
  // no model was called.
  EXPECT_EQ(chat().chat_log.back(), message("user", "Hello"));
  EXPECT_EQ(chat().visible_chat_log.back(), message("user", "Hello"));
  EXPECT_THAT(events(), Contains(StartsWith("vm_low_balance")));
}

// VilmepAbortChat must not be handled like the failures above. There is no apology and no end
// line, and the mode stays CHAT, which leaves the next mode to whoever takes over from the chat.
TEST_F(ChatSession, GoalLaunchEndsTheRunQuietly) {
  ScriptedProviders providers([](const ProviderCallRecord&) -> ai::ProviderReply {
    throw VilmepAbortChat("launching a goal");
  });
  app_.inputs = {"Build it"};
  chat_once();
  EXPECT_EQ(app_.printed.back(), (Printed{"\nBuild it", "blue"}));
  EXPECT_EQ(mode(), InputMode::CHAT);
  EXPECT_EQ(chat().visible_chat_log.back(), message("user", "Build it"));
  EXPECT_FALSE(chat().current_chat_task.valid());
}

// What the reset key does in chat mode once `ready()` holds: command mode, then the reply task
// and the pending input wait cancelled.
aio::Awaitable<void> chat_with_reset(std::function<bool()> ready) {
  aio::Task<> run = aio::spawn(chat_session(false), "chat");
  // Waits until the chat has reached the state to be interrupted. Cancelling earlier could hit it
  // before the reply task or the input wait exists.
  EXPECT_TRUE(co_await test_support::co_eventually(std::move(ready)));
  // The mode changes before anything is cancelled, so the chat already finds COMMAND when the
  // cancellation reaches it and stays silent. If the mode is still CHAT at that point, it prints
  // its end line.
  get_workflow_state().input_mode = InputMode::COMMAND;
  // While the chat waits for input there is no reply task, hence the check.
  if (get_chat_state().current_chat_task.valid()) get_chat_state().current_chat_task.cancel();
  TerminalAppInterface& app = *get_state().tui;
  if (app.input_future) app.input_future->cancel();
  // Waits for the loop to finish, so that the caller's checks see its final state.
  co_await run;
}

TEST_F(ChatSession, ResetDuringAReplyAppendsNothing) {
  // The call with index 0, the first one, hangs, which keeps the reply unfinished until the reset
  // arrives.
  ScriptedProviders providers(text_reply, /*hang=*/{0});
  app_.inputs = {"Hello"};
  // After the scripted "Hello", a further wait for input stays pending and does not fail the chat.
  app_.block_when_unscripted = true;
  run_and_drain(chat_with_reset([&providers] { return !providers.calls().empty(); }));
  // The user's line stays the last output: a cancelled reply gets neither the apology nor the end
  // line, and both logs stop at the question.
  EXPECT_EQ(app_.printed.back(), (Printed{"\nHello", "blue"}));
  EXPECT_EQ(chat().chat_log.back(), message("user", "Hello"));
  EXPECT_EQ(chat().visible_chat_log.back(), message("user", "Hello"));
  EXPECT_FALSE(chat().current_chat_task.valid());
  EXPECT_EQ(mode(), InputMode::COMMAND);
}

TEST_F(ChatSession, CancelledInputWaitEndsTheChat) {
  app_.block_when_unscripted = true;
  // Here the chat is still waiting for its first input, so the reset has only the input wait to
  // cancel.
  run_and_drain(chat_with_reset([this] { return app_.input_future.has_value(); }));
  EXPECT_EQ(app_.printed.back(), kHowCanIHelp);
  EXPECT_THAT(log_.lines(), Contains("DEBUG Chat session cancelled by user (Ctrl+R)."));

  // Cancelled while the mode is still CHAT: the chat ends itself.
  app_.printed.clear();
  // The cancelled future from the first half must go, otherwise the loop below would see it at
  // once and cancel it again before the new chat is waiting.
  app_.input_future.reset();
  // The app comes in as a parameter, which is copied into the coroutine's own frame. A capture
  // would live in the lambda object and be valid only as long as that is.
  run_and_drain([](FakeTerminalApp* app) -> aio::Awaitable<void> {
    aio::Task<> run = aio::spawn(chat_session(false), "chat");
    // Yielding gives the spawned chat its turns until it reaches the input wait.
    while (!app->input_future)
      co_await aio::yield_now();
    app->input_future->cancel();
    co_await run;
  }(&app_));
  EXPECT_EQ(app_.printed.back(), kEnded);
  EXPECT_EQ(mode(), InputMode::COMMAND);
}

TEST_F(ChatSession, AnErrorOutsideTheReplyEndsTheChatInRed) {
  app_.inputs = {};  // the fake's input wait fails when nothing is scripted
  chat_once();
  ASSERT_GE(app_.printed.size(), 2u);
  // The order matters: the red error line comes first, then the usual end line. An error outside
  // the reply therefore still goes through the normal ending and returns to command mode.
  EXPECT_EQ(app_.printed[app_.printed.size() - 2],
            (Printed{"\nChat session failed: FakeTerminalApp: wait_for_input without a scripted "
                     "input",
                     "red"}));
  EXPECT_EQ(app_.printed.back(), kEnded);
  EXPECT_EQ(mode(), InputMode::COMMAND);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Chat session failed: ")));
}

}  // namespace
}  // namespace vilmep::testing
