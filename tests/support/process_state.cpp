#include "tests/support/process_state.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace test_support {

bool is_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
}

bool dies_within(pid_t pid, std::chrono::milliseconds patience) {
  auto until = std::chrono::steady_clock::now() + patience;
  while (!is_dead(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
