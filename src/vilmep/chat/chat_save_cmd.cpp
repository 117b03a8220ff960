#include "vilmep/chat/chat_save_cmd.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/chat/transcript_writer.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::chat {

namespace {

bool is_permitted_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::vector<json::Json> snapshot(const std::vector<json::Json>& log) {
  std::vector<json::Json> copy;
  copy.reserve(log.size());
  for (const json::Json& message : log) {
    if (!message.is_object()) throw std::invalid_argument("a chat message is not a map");
    copy.push_back(message);
  }
  return copy;
}

}  // namespace

bool is_valid_filename(std::string_view filename) {
  if (filename == "." || filename == "..") return false;
  if (filename.empty()) return false;
  for (char c : filename) {
    if (!is_permitted_char(c)) return false;
  }
  return true;
}

void chat_save_cmd(std::optional<std::string> filename) {
  if (filename && filename->empty()) filename.reset();
  if (filename && !is_valid_filename(*filename)) {
    cout("\nInvalid filename. Use only letters, numbers, '_', '-' and '.'.", "red");
    return;
  }
  const ChatState& chat = get_chat_state();
  if (chat.visible_chat_log.empty()) {
    cout("\nNo chat history to save.", "yellow");
    return;
  }
  try {
    background_task(transcript_writer(snapshot(chat.visible_chat_log), std::move(filename)),
                    "chat_save");
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger().exception("Error scheduling chat transcript save");
    cout("\nFailed to schedule chat transcript save.", "red");
  }
}

}  // namespace vilmep::chat
