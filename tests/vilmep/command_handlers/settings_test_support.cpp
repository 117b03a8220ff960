// The runner of a settings command's table of cases.
#include "tests/vilmep/command_handlers/settings_test_support.hpp"

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/config/defaults.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::testing {

void SettingsCommandTest::run_cases(const std::vector<SettingsCase>& cases,
                                    const SettingsCommand& command, const std::string& key) {
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(rc_path());
    if (*c.before) write_rc(c.before);
    const std::string before = *c.before ? read_rc() : "";
    app_.printed.clear();
    command(c.words);
    EXPECT_EQ(app_.printed, c.printed);
    if (c.saved == nullptr) {
      EXPECT_EQ(std::filesystem::exists(rc_path()) ? read_rc() : "", before);
      continue;
    }
    EXPECT_EQ(rc()[key], json::parse(c.saved));
    // The file holds what the command changed; the session the file with its defaults.
    EXPECT_EQ(*get_project_state().project_config, apply_defaults(rc(), config::default_project_config()));
  }
}

}  // namespace vilmep::testing
