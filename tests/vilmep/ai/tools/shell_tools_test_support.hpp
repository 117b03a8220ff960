// Shared pieces of the shell tool tests: the answer text of a command that ran.
#pragma once

#include <string>
#include <string_view>

namespace vilmep::ai::tools::shell_test {

// The answer for a command that ran to its end without a time-out.
std::string ran(std::string_view command, std::string_view stdout_text, int returncode = 0,
                std::string_view stderr_text = "");

}  // namespace vilmep::ai::tools::shell_test
