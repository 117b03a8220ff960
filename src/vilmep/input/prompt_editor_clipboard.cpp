// The system clipboard for the input box's "f2" key: the first of the usual clipboard programs
// that answers; fixed argument lists, no shell.
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/input/prompt_editor.hpp"

namespace vilmep {

aio::Awaitable<std::string> read_system_clipboard() {
  const std::array<std::vector<std::string>, 3> readers{{
      {"wl-paste", "--no-newline"},
      {"xclip", "-selection", "clipboard", "-o"},
      {"xsel", "--clipboard", "--output"},
  }};
  for (const std::vector<std::string>& argv : readers) {
    ShellOptions options{.timeout = std::chrono::seconds(5)};
    ShellResult result = co_await run_command(argv, options);
    if (!result.error && result.returncode == 0) co_return result.stdout_text;
  }
  throw ClipboardUnavailable();
}

}  // namespace vilmep
