#include "vilmep/chat/transcript_writer.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// A message's value as text: a string as it is, null or missing as "", anything else as JSON.
std::string text_of(const json::Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return json::dumps_line(*it);
}

std::string capitalize(std::string_view word) {
  const std::u32string points = text::decode(text::to_valid_utf8(word));
  if (points.empty()) return "";
  return text::to_upper(text::encode(points.substr(0, 1))) +
         text::to_lower(text::encode(points.substr(1)));
}

}  // namespace

std::string transcript_heading(std::string_view role) {
  const std::string lower = text::to_lower(role);
  if (lower == "assistant" || lower == "vilmep") return "Vilmep";
  if (lower == "user") return "User";
  if (lower.empty()) return "Message";
  return capitalize(role);
}

std::string format_transcript(const std::vector<json::Json>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json::Json& message = messages[i];
    if (!message.is_object()) {
      throw std::invalid_argument("chat message " + std::to_string(i) + " is not a map");
    }
    if (i > 0) out += '\n';
    out += "### " + transcript_heading(text_of(message, "role")) + "\n";
    out += text_of(message, "content") + "\n";
  }
  // A model's escape sequences never replay when the file is shown on a terminal, and what
  // reorders or hides text is escaped as the screen shows it.
  return text::strip_control_sequences(text::clean_input(out));
}

bool has_extension(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t first = last.find_first_not_of('.');
  if (first == std::string_view::npos) return false;
  return last.find('.', first) != std::string_view::npos;
}

std::string default_transcript_name(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string("chat_transcript_") + stamp + ".md";
}

aio::Awaitable<void> transcript_writer(std::vector<json::Json> messages,
                                       std::optional<std::string> filename) {
  try {
    const std::string content = format_transcript(messages);
    std::string name = filename.value_or("");
    if (name.empty()) {
      name = default_transcript_name(std::time(nullptr));
    } else if (!has_extension(name)) {
      name += ".md";
    }
    const fs::path root = get_project_state().project_root;
    const fs::path path = root / VILMEP_DIR / name;
    // Only into a real .vilmep folder inside the project, through no link.
    auto write = [root, relative = (fs::path(VILMEP_DIR) / name).generic_string(), content] {
      write_own_file(root, relative, content);
    };
    co_await aio::to_thread(write);
    cout("\nChat transcript saved to: " + path.string(), "green");
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger().exception("Failed to save chat transcript");
    cout("\nThe chat transcript was not saved: " + aio::error_message(std::current_exception()),
         "red");
  }
}

}  // namespace vilmep
