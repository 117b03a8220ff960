// The settings commands' fixture: a session rooted in a new project folder with the recording
// terminal application, and helpers to write and read the folder's .vilmeprc.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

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

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

}  // namespace vilmep::testing
