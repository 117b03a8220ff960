/*
 * Builds the JSON text that shell tool tests compare with the answer for a finished command.
 */
#include "tests/vilmep/ai/tools/shell_tools_test_support.hpp"

#include "base/json/json.hpp"

namespace vilmep::ai::tools::shell_test {

std::string ran(std::string_view command, std::string_view stdout_text, int returncode,
                std::string_view stderr_text) {
  // Keys are written in insertion order, so these assignments must keep the order of the tool's
  // answer.
  json::Json result = json::Json::object();
  result["command"] = command;
  result["stdout"] = stdout_text;
  result["stderr"] = stderr_text;
  result["returncode"] = returncode;
  result["error"] = nullptr;
  result["timed_out"] = false;
  return json::dumps_pretty(result);
}

}  // namespace vilmep::ai::tools::shell_test
