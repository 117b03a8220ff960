#include "tests/vilmep/ai/tools/shell_tools_test_support.hpp"

#include <chrono>
#include <exception>
#include <thread>

#include "base/json/json.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools::shell_test {

std::string ran(std::string_view command, std::string_view stdout_text, int returncode,
                std::string_view stderr_text) {
  json::Json result = json::Json::object();
  result["command"] = command;
  result["stdout"] = stdout_text;
  result["stderr"] = stderr_text;
  result["returncode"] = returncode;
  result["error"] = nullptr;
  result["timed_out"] = false;
  return json::dumps_pretty(result);
}

namespace {

bool alive(pid_t pid) {
  std::string stat;
  try {
    stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return false;
  }
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

}  // namespace

bool process_gone(pid_t pid) {
  for (int i = 0; i < 250 && alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !alive(pid);
}

}  // namespace vilmep::ai::tools::shell_test
