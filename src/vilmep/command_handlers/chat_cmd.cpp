/*
 * Checks the words, prepares the codebase if needed, then awaits the chat session. The words come
 * first, so a mistyped command does not set off a long initialisation. Preparation errors are
 * caught at two levels, and the chat starts after either.
 */
#include "vilmep/command_handlers/chat_cmd.hpp"

#include <exception>
#include <utility>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/chat/chat_session.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/index/index_bootstrap.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"

namespace vilmep::command_handlers {

namespace {

// Runs the first-time initialisation when the project lacks it. A failure of the
// initialisation is reported here; any other failure reaches the caller.
aio::Awaitable<void> prepare_codebase() {
  // Outside the try below, so an exception from this check goes to the handler in chat_cmd.
  if (is_initialised()) co_return;
  cout("\nVilmep has not been initialised for this codebase.");
  cout(
      "Initialisation will now begin which might take some time, please be patient, this only "
      "needs to be done once.");
  try {
    co_await index_bootstrap();
  } catch (const std::exception& error) {
    logging::get_logger().exception("Error during codebase initialisation triggered by /chat: {}",
                                    error.what());
    cout("\nError preparing codebase for chat. Continuing to chat without codebase index.", "red");
  }
}

}  // namespace

// The words are taken by value so that they live in the coroutine's own frame and stay valid after
// the caller's vector is gone.
aio::Awaitable<void> chat_cmd(std::vector<std::string> command_parts) {
  bool should_continue = false;
  if (command_parts.size() == 1) {
    if (text::to_lower(command_parts.front()) != "continue") {
      cout("\nError: Unsupported subcommand. " + command_usage("/chat"), "red");
      co_return;
    }
    should_continue = true;
  } else if (command_parts.size() > 1) {
    cout("\nError: Invalid command format. " + command_usage("/chat"), "red");
    co_return;
  }

  try {
    co_await prepare_codebase();
  } catch (const std::exception& error) {
    logging::get_logger().exception("Unexpected error while preparing codebase for chat: {}",
                                    error.what());
    // Printing can throw too, and may be what failed in the first place; without this inner try
    // the exception would skip the chat.
    try {
      cout("\nError indexing codebase for chat. Continuing to chat without index.", "yellow");
    } catch (const std::exception&) {
      // The chat starts all the same; the error is already logged.
    }
  }
  // Stands outside the try blocks, so an exception from the session reaches whoever awaits this
  // command.
  co_await chat_session(should_continue);
}

}  // namespace vilmep::command_handlers
