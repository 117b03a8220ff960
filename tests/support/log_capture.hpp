// Collects the records a logger (the root by default) receives during a test, formatted as
// "<LEVEL> <message>" plus any exception text, and puts the logger's level back at the end.
//
//   LogCapture log;                  // root logger, from DEBUG up
//   ... code under test ...
//   EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARNING Failed to create x: ..."}));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/logging.hpp"

namespace vilmep::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view logger = {}, int level = logging::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  void clear();

 private:
  class Sink;
  logging::Logger& logger_;
  int previous_level_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace vilmep::testing
