/*
 * Runs one tool call in fixed steps: build a comparison key, refuse a repeat, record the call,
 * show progress, run the tool, limit the output. The repeat state lives in the request context and
 * remembers just the last recorded call. A refused call leaves before the progress text is
 * touched. The arguments are moved into the tool, so the key and the progress text must be made
 * from them first.
 */
#include "vilmep/ai/tool_dispatcher.hpp"

#include <array>
#include <map>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/crypto/digest.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/tool_catalog.hpp"
#include "vilmep/env.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep::ai {

namespace {

constexpr std::string_view kMcpInvocationTool = "invoke_mcp_tool";
constexpr std::string_view kLoaderTool = "bind_mcp_tool";
// Counts the call that ran as 1, so two refusals (2 and 3) come before the error at 4.
constexpr int kRepeatLimit = 4;
constexpr std::size_t kShownArgumentLength = 30;

logging::Logger& log() {
  return logging::get_logger();
}

// Puts members in key order at every depth, so {"b":1,"a":2} and {"a":2,"b":1} serialize alike.
// Arrays keep their order, because there it carries meaning.
json::Json sorted_copy(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const json::Json& item : value)
      out.push_back(sorted_copy(item));
    return out;
  }
  if (!value.is_object()) return value;
  // Holds pointers into `value` to avoid copying each subtree twice; `value` outlives the map.
  std::map<std::string, const json::Json*> members;
  for (auto it = value.begin(); it != value.end(); ++it)
    members[it.key()] = &it.value();
  json::Json out = json::Json::object();
  for (const auto& [key, member] : members)
    out[key] = sorted_copy(*member);
  return out;
}

ToolRepeatState& ensure_repeat_state(RequestContext& context) {
  if (!context.tool_repeat_state) context.tool_repeat_state.emplace();
  return *context.tool_repeat_state;
}

// Compares with the last recorded call alone: in the sequence A, B, A the second A is no repeat.
bool is_repeat_call(const ToolRepeatState& state, std::string_view tool_name,
                    std::string_view params_json) {
  return state.last_tool == tool_name && state.last_params_json == params_json;
}

// The text argument under `key`: "" when absent, std::invalid_argument when not text.
std::string text_argument(const json::Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return "";
  if (!it->is_string()) throw std::invalid_argument(fmt::format("argument {} is not text", key));
  return it->get<std::string>();
}

// "src/app/main.cpp" gives "main.cpp"; a path that ends in a slash gives "".
std::string last_path_component(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Unlike text_argument, a value that is not text is shown as JSON instead of throwing.
std::string folder_argument(const json::Json& args) {
  auto it = args.find("folder_path");
  if (it == args.end()) return "";
  return it->is_string() ? it->get<std::string>() : json::dumps_line(*it);
}

// Sets the spinner's progress text; any failure leaves the spinner as it was.
void show_progress(std::string_view tool_name, const json::Json& args) {
  std::string_view action = tools::tool_action(tool_name);
  if (action.empty()) return;
  try {
    std::string text = process_action_placeholders(action, args);
    TerminalAppInterface* app = get_state().tui;
    if (app) app->spinner_action = std::move(text);
  } catch (...) {
    // The catch-all would otherwise swallow a cancellation together with the failures that may be
    // ignored here.
    aio::rethrow_if_cancelled();
  }
}

// Puts back the spinner's progress text that was shown before a tool call, however the call
// ends, so that no action outlives the step that set it.
class ProgressScope {
 public:
  // Without a session state or an app, the pointer stays null and the destructor does nothing.
  ProgressScope() : app_(has_state() ? get_state().tui : nullptr) {
    if (app_) before_ = app_->spinner_action;
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;
  ~ProgressScope() {
    // The app may have gone or been replaced while the tool ran, so the saved pointer is compared
    // with the current one before it is used.
    if (app_ && has_state() && get_state().tui == app_) app_->spinner_action = std::move(before_);
  }

 private:
  TerminalAppInterface* app_;
  std::optional<std::string> before_;
};

// Takes the tool and its arguments by value so that the coroutine frame owns them across
// suspension, while `context` is a reference the caller must keep alive.
aio::Awaitable<std::string> run_dispatched_tool(Tool tool, json::Json arguments,
                                                RequestContext& context) {
  if (!arguments.is_object()) {
    throw std::invalid_argument(
        fmt::format("{}() arguments must be an object, not {}", tool.name, arguments.type_name()));
  }
  if (auto* async_function = std::get_if<AsyncToolFunction>(&tool.function)) {
    std::string result = co_await (*async_function)(std::move(arguments), context);
    co_return result;
  }
  // The worker gets its own copy of the context; the call's state is shared, not copied again
  // when to_thread copies the named job.
  struct SyncCall {
    SyncToolFunction function;
    json::Json arguments;
    RequestContext context;
  };
  // The context is copied here, so fields that a synchronous tool sets in its copy do not change
  // the request's own context.
  auto call = std::make_shared<SyncCall>(SyncCall{
      std::get<SyncToolFunction>(std::move(tool.function)), std::move(arguments), context});
  auto job = [call](std::stop_token stop) {
    // Set before the tool starts, so that it sees the stop token of its own worker job.
    call->context.stop = std::move(stop);
    return call->function(call->arguments, call->context);
  };
  std::string result = co_await aio::to_thread(job);
  co_return result;
}

}  // namespace

std::string over_limit_text() {
  return fmt::format(
      "Tool output is over {} characters, modify your request to reduce the output length.",
      TOOL_OUTPUT_CHAR_LIMIT);
}

std::string serialize_tool_params(const json::Json& params) {
  try {
    return json::dumps_compact(sorted_copy(params));
  } catch (const std::invalid_argument&) {
    // The fallback renders `params` itself, not the sorted copy, and replaces invalid UTF-8
    // instead of throwing, so a key is still produced.
    std::string rendering = params.dump(-1, ' ', true, json::Json::error_handler_t::replace);
    log().debug("Failed to JSON serialize tool params; falling back to str: {}", rendering);
    return rendering;
  }
}

std::string repeat_tracking_params(std::string_view tool_name, std::string_view params_json) {
  // Equal texts have equal digests, so repeats are still found, and the dispatcher stores and logs
  // the digest in place of the arguments.
  if (tool_name == kMcpInvocationTool) return crypto::sha256_hex(params_json);
  return std::string(params_json);
}

std::string sanitize_arg(std::string_view arg) {
  std::string text(arg);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  // Exactly 30 code points pass uncut; 31 become 30 plus "...", 33 in all.
  if (text::cp_length(text) <= kShownArgumentLength) return text;
  return text::cp_slice(text, 0, kShownArgumentLength) + "...";
}

std::string process_action_placeholders(std::string_view action, const json::Json& args) {
  if (!args.is_object()) throw std::invalid_argument("arguments are not an object");
  // All values are computed before the template is read, so an argument of the wrong kind throws
  // even if the template never uses it.
  const std::array<std::pair<std::string_view, std::string>, 8> values{{
      {"file", last_path_component(text_argument(args, "filepath"))},
      {"folder", folder_argument(args)},
      {"cmd", sanitize_arg(text_argument(args, "command"))},
      {"query", sanitize_arg(text_argument(args, "query"))},
      {"url", sanitize_arg(text_argument(args, "url"))},
      // Server and tool names shown as /mcp list shows them: quoted when they would not show
      // as they are.
      {"server_name",
       sanitize_arg(text::quote_unprintable_name(text_argument(args, "server_name")))},
      {"tool_name", sanitize_arg(text::quote_unprintable_name(text_argument(args, "tool_name")))},
      {"server", sanitize_arg(text::quote_unprintable_name(text_argument(args, "server")))},
  }};
  std::string out;
  for (std::size_t i = 0; i < action.size(); ++i) {
    char c = action[i];
    if (c == '}') {
      // A doubled brace stands for one literal brace, here and for the opening one below.
      if (i + 1 < action.size() && action[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw std::invalid_argument("single '}' in progress template");
    }
    if (c != '{') {
      out += c;
      continue;
    }
    if (i + 1 < action.size() && action[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    std::size_t close = action.find('}', i);
    if (close == std::string_view::npos) {
      throw std::invalid_argument("unterminated field in progress template");
    }
    std::string_view name = action.substr(i + 1, close - i - 1);
    // Accepts plain names alone: empty fields, format specifications, conversions, and member or
    // index access are refused.
    if (name.empty() || name.find_first_of("{:!.[") != std::string_view::npos) {
      throw std::invalid_argument("unsupported field in progress template");
    }
    const std::string* value = nullptr;
    for (const auto& [placeholder, text] : values) {
      if (placeholder == name) value = &text;
    }
    // Gives up the parts already filled and returns the raw template; whatever follows the unknown
    // name is not checked.
    if (!value) return std::string(action);
    out += *value;
    // Continues after the closing brace. The inserted value is not scanned, so braces in an
    // argument stay literal.
    i = close;
  }
  return out;
}

void start_tool_call_session(RequestContext& context) {
  context.tool_repeat_state = ToolRepeatState{};
}

aio::Awaitable<std::string> tool_dispatcher(Tool tool, json::Json arguments,
                                            RequestContext& context) {
  const std::string name = tool.name;
  const std::string params_json = serialize_tool_params(arguments);
  const std::string key = repeat_tracking_params(name, params_json);
  // The loader skips the repeat test but is still recorded below, so a loader call between two
  // identical calls lets the second one run.
  const bool is_loader = name == kLoaderTool;

  ToolRepeatState& state = ensure_repeat_state(context);
  if (!is_loader && is_repeat_call(state, name, key)) {
    // The refused call raises the count but leaves the recorded key, so a fifth identical call in
    // the same session throws as well.
    state.count += 1;
    if (state.count >= kRepeatLimit) {
      auto error = VilmepToolCallRepeatError::for_call(name, key);
      log().error("{}", error.what());
      throw error;
    }
    log().warning("Repeated tool call detected: {} with parameters {}.", name, key);
    co_return fmt::format(
        "BLOCKED: Tool calls that are identical to the previous call are not allowed: {} with "
        "parameters {}.",
        name, key);
  }
  // Recorded before the tool runs, so a call that throws also counts as the previous one.
  state = ToolRepeatState{name, key, 1};

  // Must be created before show_progress, or it would save the new text instead of the old one.
  const ProgressScope progress;
  show_progress(name, arguments);

  std::string result = co_await run_dispatched_tool(std::move(tool), std::move(arguments), context);
  // An output of exactly the limit passes; a longer one is dropped whole, not cut.
  if (text::cp_length(result) > static_cast<std::size_t>(TOOL_OUTPUT_CHAR_LIMIT)) {
    co_return over_limit_text();
  }
  co_return result;
}

}  // namespace vilmep::ai
