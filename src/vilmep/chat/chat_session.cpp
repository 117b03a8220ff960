#include "vilmep/chat/chat_session.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/chat/chat_cmd_router.hpp"
#include "vilmep/chat/chat_compaction.hpp"
#include "vilmep/chat/chat_end_cmd.hpp"
#include "vilmep/chat/chat_help_cmd.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/index/tree_listing.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kGreeting = "How can I help?";

json::Json chat_message(std::string_view role, std::string_view content) {
  return json::Json{{"role", role}, {"content", content}};
}

// Appends a separate, equal message to each log.
void append_to_both_logs(ChatState& chat, std::string_view role, std::string_view content) {
  chat.chat_log.push_back(chat_message(role, content));
  chat.visible_chat_log.push_back(chat_message(role, content));
}

TerminalAppInterface& app() {
  TerminalAppInterface* tui = get_state().tui;
  if (tui == nullptr) throw std::logic_error("chat mode needs the terminal application");
  return *tui;
}

// Runs the reply into `reply`; the task the reset key can cancel.
aio::Awaitable<void> reply_into(std::shared_ptr<std::string> reply, std::string user_message) {
  *reply = co_await respond_to_user(std::move(user_message));
}

enum class ReplyOutcome { kAnswered, kCancelled, kGoalLaunched };

// Starts the reply task, awaits it and answers how it ended; `reply` holds the text to show for
// kAnswered (the apology when the task failed).
aio::Awaitable<ReplyOutcome> await_reply(std::string user_message,
                                         std::shared_ptr<std::string> reply) {
  ChatState& chat = get_chat_state();
  chat.current_chat_task = aio::spawn(reply_into(reply, std::move(user_message)), "chat_reply");
  aio::Task<> task = chat.current_chat_task;
  ReplyOutcome outcome = ReplyOutcome::kAnswered;
  try {
    co_await task;
  } catch (const aio::Cancelled&) {
    outcome = ReplyOutcome::kCancelled;
  } catch (const VilmepAbortChat&) {
    outcome = ReplyOutcome::kGoalLaunched;
  } catch (const std::exception& error) {
    logging::get_logger().exception("Exception while awaiting chat response task: {}",
                                    error.what());
    *reply = std::string(kChatApology);
  }
  chat.current_chat_task = {};
  co_return outcome;
}

// Handles one ordinary message; answers false when the chat has ended.
aio::Awaitable<bool> converse(std::string line) {
  ChatState& chat = get_chat_state();
  cout("\n" + line, "blue");
  app().disable_input("Thinking");
  append_to_both_logs(chat, "user", line);

  const BalanceCheck balance = co_await check_balance();
  if (balance != BalanceCheck::kEnough) {
    // An unreadable balance has had its own red line; it is no low balance.
    if (balance == BalanceCheck::kInsufficient) {
      cout("\nInsufficient balance, unable to continue.", "red");
      track_low_balance(get_state().auth.user_id);
    }
    receive_command();
    co_return false;
  }

  auto reply = std::make_shared<std::string>();
  const ReplyOutcome outcome = co_await await_reply(line, reply);
  switch (outcome) {
    case ReplyOutcome::kCancelled:
      if (get_workflow_state().input_mode == InputMode::CHAT) {
        app().enable_input(CHAT_INPUT_PLACEHOLDER);
      }
      co_return true;
    case ReplyOutcome::kGoalLaunched:
      co_return false;
    case ReplyOutcome::kAnswered:
      break;
  }
  cout("", "default");
  cout(*reply, "markdown");
  append_to_both_logs(chat, "assistant", *reply);
  co_return true;
}

aio::Awaitable<void> run_chat(bool should_continue) {
  const bool already_prepped = !get_chat_state().chat_log.empty();
  get_workflow_state().input_mode = InputMode::CHAT;
  bool should_prep_chat = true;
  if (should_continue && already_prepped) {
    cout("\nContinuing previous chat conversation.", "green");
    should_prep_chat = false;
  } else {
    // Nothing to continue (a new session keeps no chat): say so, and how to get one back.
    if (should_continue) {
      cout("\nThere is no previous chat in this session to continue, so a new chat starts. Use "
           "/load <filename> in the chat to load a saved transcript.",
           "yellow");
    }
    cout("\nStarting chat session.", "green");
    chat::chat_help_cmd();
    cout("\n" + std::string(kGreeting), "default");
  }

  while (get_workflow_state().input_mode == InputMode::CHAT) {
    app().enable_input(CHAT_INPUT_PLACEHOLDER);
    std::string input = co_await app().wait_for_input();
    const std::string line = text::strip(input);
    if (line.empty()) continue;
    if (should_prep_chat) {
      co_await prep_chat();
      should_prep_chat = false;
    }
    if (line.starts_with('/')) {
      const std::string command_token = text::to_lower(text::split(line).front());
      if (chat::is_chat_command(command_token)) {
        chat::dispatch_chat_command(line);
        continue;
      }
      if (get_state().command_ref.count(command_token) > 0) {
        cout(
            "\nSome commands can only be run in command mode. Please exit chat mode using /end to "
            "enter command mode.",
            "yellow");
        continue;
      }
    }
    const bool go_on = co_await converse(line);
    if (!go_on) co_return;
  }
}

}  // namespace

aio::Awaitable<void> chat_session(bool should_continue) {
  bool cancelled = false;
  std::exception_ptr failure;
  try {
    co_await run_chat(should_continue);
  } catch (const aio::Cancelled&) {
    cancelled = true;
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancelled) {
    chat::chat_end_cmd();
    logging::get_logger().debug("Chat session cancelled by user (Ctrl+R).");
    co_return;
  }
  if (!failure) co_return;
  const std::string reason = aio::error_message(failure);
  logging::get_logger().error("Chat session failed: {}", reason);
  cout("\nChat session failed: " + reason, "red");
  chat::chat_end_cmd();
}

aio::Awaitable<std::string> respond_to_user(std::string user_message) {
  co_await compact_chat_log_if_needed();
  ChatState& chat = get_chat_state();
  try {
    ai::ModelParams params;
    params.messages = json::Json(chat.chat_log);
    std::vector<std::string> tools = ai::tools::planning_tools();
    tools.emplace_back("start_goal");
    params.tools = std::move(tools);
    ai::GatewayOptions options;
    options.enable_mcp_bridge = true;
    options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
    std::vector<LlmModel> models = ai::get_model_catalog(LlmPurpose::CHAT, chat.thinking_level);
    const json::Json results =
        co_await ai::model_gateway(std::move(models), std::move(user_message), params, options);
    const json::Json& answer = ai::first_answer(results);
    if (answer.is_string() && !answer.get_ref<const std::string&>().empty()) {
      co_return answer.get<std::string>();
    }
  } catch (const VilmepAbortChat&) {
    throw;
  } catch (const std::exception& error) {
    logging::get_logger().exception("Error during chat AI call: {}", error.what());
  }
  co_return std::string(kChatApology);
}

aio::Awaitable<void> prep_chat() {
  ChatState& chat = get_chat_state();
  chat.chat_log.clear();
  chat.thinking_level = ThinkingLevel::DEFAULT;
  const std::string system_message = co_await build_chat_system_message();
  std::vector<json::Json> chat_log{chat_message("system", system_message),
                                   chat_message("assistant", kGreeting)};
  chat.chat_log = std::move(chat_log);
  chat.visible_chat_log = {chat_message("assistant", kGreeting)};
}

aio::Awaitable<std::string> build_chat_system_message() {
  const std::string help_context =
      "\nYou might be asked questions on how to use the Vilmep console\napp; information on how "
      "to use it is available from the README\nthat can be downloaded from " +
      readme_url() + " using\nthe `fetch_url` tool.\n";
  std::vector<std::string> files = get_project_state().project_files;
  const std::string codebase_desc = co_await tree_listing(std::move(files));
  const std::string codebase_context =
      "\nHere's the codebase structure to help you answer questions regarding the codebase:\n\n" +
      codebase_desc + "\n";
  co_return "\n==VIL==CHAT_INSTRUCTIONS==MEP==\n\n" + help_context + "\n\n" + codebase_context +
      "\n";
}

}  // namespace vilmep
