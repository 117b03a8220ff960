// Shared pieces of the shell tool tests: the answer texts the tools give and a check that a
// process has gone.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace vilmep::ai::tools::shell_test {

// The answer for a command that ran to its end without a time-out.
std::string ran(std::string_view command, std::string_view stdout_text, int returncode = 0,
                std::string_view stderr_text = "");

// Running or sleeping; a zombie counts as gone. Waits up to a few seconds for it to go.
bool process_gone(pid_t pid);

}  // namespace vilmep::ai::tools::shell_test
