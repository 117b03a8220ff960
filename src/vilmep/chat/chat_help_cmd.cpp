/*
 * Prints the chat help as a heading, one two-coloured entry per table row, and two closing hints.
 */
#include "vilmep/chat/chat_help_cmd.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "vilmep/session/console_output.hpp"

namespace vilmep::chat {

namespace {

// The indents and dashes are part of the texts, as printing adds no spacing. The array size must
// match the rows: a larger number would make the loop print empty entries.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCommandRows = {{
    {"  /thinking [level]", " - to set thinking level (default, fast, more, max)"},
    {"  /save [filename]", " - to save the chat transcript"},
    {"  /load <filename>", " - to restore a previously saved chat transcript"},
    {"  /end, /quit, /exit", " - to end the chat session"},
    {"  /help", " - to list all chat commands"},
}};

}  // namespace

void chat_help_cmd() {
  cout("\nAvailable Chat Commands:", "bold");
  for (const auto& [command, description] : kCommandRows) {
    cout(StyledText{{std::string(command), "green"}, {std::string(description), "white"}});
  }
  cout("\nCtrl+S/Ctrl+Enter to submit, Ctrl+R to end the chat. macOS users may use Cmd.", "white");
  cout("\nTIP: To make changes discussed in the chat, ask Vilmep to launch a goal", "white");
}

}  // namespace vilmep::chat
