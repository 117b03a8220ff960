#include "vilmep/chat/chat_load_cmd.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/chat/chat_session.hpp"
#include "vilmep/chat/transcript_writer.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/named_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::chat {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

const text::Regex& heading_pattern() {
  static const text::Regex pattern(R"((?m)^###\s+(User|Vilmep|Assistant)\s*$)",
                                   text::Regex::kCaseless);
  return pattern;
}

json::Json chat_message(std::string role, std::string content) {
  return json::Json{{"role", std::move(role)}, {"content", std::move(content)}};
}

// The file's text: strict UTF-8, line endings made LF, one leading byte-order mark removed.
std::string read_transcript(const fs::path& path) {
  // Through no link from the project root, the transcript lying in the project.
  std::string content = ai::tools::file_edit::project_text(
      read_named_file(path, ai::tools::file_edit::kMaxEditFileBytes));
  if (content.starts_with(kByteOrderMark)) content.erase(0, kByteOrderMark.size());
  return content;
}

// The transcript's path for `name`: the name under the hidden folder, or that path with ".md"
// appended when only that names a file. The second value is the name the success line shows.
// A name that leads outside the project is refused as /load-goals refuses it
// (std::invalid_argument).
std::pair<fs::path, std::string> resolve_transcript(const std::string& name) {
  const fs::path root = get_project_state().project_root;
  const fs::path joined = resolve_inside_project(name, VILMEP_DIR, root);
  if (files::is_regular_file(joined) || has_extension(name) || name.ends_with('.')) {
    return {joined, name};
  }
  const fs::path with_md = resolve_inside_project(name + ".md", VILMEP_DIR, root);
  if (files::is_regular_file(with_md)) return {with_md, with_md.filename().string()};
  return {joined, name};
}

}  // namespace

std::vector<json::Json> parse_transcript(std::string_view content) {
  std::vector<json::Json> messages;
  const std::vector<text::Regex::Match> headings = heading_pattern().find_all(content);
  for (std::size_t i = 0; i < headings.size(); ++i) {
    const text::Regex::Match& heading = headings[i];
    const std::size_t stop = i + 1 < headings.size() ? headings[i + 1].begin : content.size();
    std::string body = text::strip(content.substr(heading.end, stop - heading.end));
    if (!body.empty()) {
      const std::string word = text::to_lower(text::strip(heading.groups.at(0).value_or("")));
      messages.push_back(chat_message(word == "user" ? "user" : "assistant", std::move(body)));
    }
  }
  return messages;
}

aio::Awaitable<void> chat_load_cmd(std::optional<std::string> filename) {
  if (!filename || filename->empty()) {
    cout("\nUsage: /load <filename>", "yellow");
    co_return;
  }
  std::pair<fs::path, std::string> resolved;
  try {
    resolved = resolve_transcript(*filename);
  } catch (const std::exception& error) {
    cout("\nFailed to load chat transcript: " + std::string(error.what()), "red");
    co_return;
  }
  const fs::path path = resolved.first;
  const std::string shown_name = resolved.second;
  if (!files::is_regular_file(path)) {
    std::error_code ec;
    if (fs::exists(fs::status(path, ec))) {
      // A pipe, a folder or a device: said as /load-goals says it, never opened.
      cout("\nFailed to load chat transcript: " + shortened_name(path.string()) +
               " is not a regular file",
           "red");
    } else {
      cout("\nFile not found: " + shortened_name(path.string()), "red");
    }
    co_return;
  }
  try {
    // Read and parsed in one pass on a worker thread: a long transcript never holds the loop,
    // and a stop (the reset key) returns at once.
    auto read = [path] { return parse_transcript(read_transcript(path)); };
    std::vector<json::Json> messages = co_await aio::to_thread(read);
    if (messages.empty()) {
      cout("\nFailed to parse any messages from the transcript.", "red");
      co_return;
    }
    const std::string system_message = co_await build_chat_system_message();
    ChatState& chat = get_chat_state();
    std::vector<json::Json> chat_log{chat_message("system", system_message)};
    chat_log.insert(chat_log.end(), messages.begin(), messages.end());
    chat.chat_log = std::move(chat_log);
    chat.visible_chat_log = std::move(messages);
    cout("\nSuccessfully loaded " + std::to_string(chat.visible_chat_log.size()) +
             " messages from " + shown_name + ".",
         "green");
  } catch (const std::exception& error) {
    logging::get_logger().exception("Error loading chat transcript from {}", shown_name);
    cout("\nFailed to load chat transcript: " + std::string(error.what()), "red");
  }
}

}  // namespace vilmep::chat
