// The settings commands' fixture: a session rooted in a new project folder with the recording
// terminal application, helpers to write and read the folder's .vilmeprc, and the runner of a
// command's table of cases.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// One case of a settings command: the .vilmeprc before ("" for none), the command's words, what
// it prints, and the value it saves under its key as JSON text (nullptr: the file stays as it was).
struct SettingsCase {
  const char* name;
  const char* before;
  std::vector<std::string> words;
  std::vector<Printed> printed;
  const char* saved;
};

using SettingsCommand = std::function<void(const std::vector<std::string>&)>;

class SettingsCommandTest : public ::testing::Test {
 protected:
  SettingsCommandTest() : session_(dir_.path(), &app_) {}

  std::filesystem::path rc_path() const { return dir_ / ".vilmeprc"; }
  void write_rc(std::string_view text) { write_file(rc_path(), text); }
  std::string read_rc() const { return read_file(rc_path()); }
  json::Json rc() const { return json::parse(read_rc()); }
  // The top-level keys of the saved file, in file order.
  std::vector<std::string> rc_keys() const {
    std::vector<std::string> keys;
    const json::Json saved = rc();
    for (const auto& [key, value] : saved.items())
      keys.push_back(key);
    return keys;
  }

  // Runs `command` for each case from that case's .vilmeprc and checks what it printed; a saving
  // case must leave its value under `key` in the file and the session's configuration equal to
  // the file, any other case the file as it was.
  void run_cases(const std::vector<SettingsCase>& cases, const SettingsCommand& command,
                 const std::string& key);

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

}  // namespace vilmep::testing
