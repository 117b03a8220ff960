// /linting against a real .vilmeprc in a temporary project.
#include "vilmep/command_handlers/lint_settings_cmd.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/vilmep/command_handlers/settings_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::lint_settings_cmd;

// Runs lint_settings_cmd over a table through the shared run_cases helper. A row gives its name,
// the text of .vilmeprc to begin with, the words typed, the lines expected on the screen and the
// linting block expected in the file afterwards. Rows that only show the status or refuse the
// words have nullptr in the last place, as they save nothing.
class LintSettingsCmd : public SettingsCommandTest {};

// Follows the status when no word is typed, as in the first row; a typed status word leaves it
// out.
constexpr const char* kLintUsage =
    "\nUsage: /linting <on|off|set|clear|status> [\"check command\"] [\"fix command\"]";

// Subcommands are matched without regard to case, and an unknown one is reported in lower case:
// FOO gives 'foo'. Commands are trimmed before saving, so " ruff check . " is stored as "ruff
// check .". set with one command empties an old fix, here "b", but keeps keys it does not know,
// such as own. on ignores a further word and adds no missing key, while clear writes empty strings
// instead of removing the keys.
TEST_F(LintSettingsCmd, Table) {
  const std::vector<SettingsCase> cases = {
      {"status of a block that is no map: said, and its defaults",
       R"({"linting": true})",
       {},
       {{"\n`" + rc_path().string() +
             "`: \"linting\" holds true, which is not a group of settings; its defaults are "
             "used instead.",
         "yellow"},
        {"\nLinting status:", "bold"},
        {"  enabled: off", "default"},
        {"  check  : (none)", "default"},
        {"  fix    : (none)", "default"},
        {kLintUsage, "default"}},
       nullptr},
      {"status trims stored commands; a text is no flag",
       R"({"linting": {"enabled": "yes", "check": " ruff check ", "fix": "  "}})",
       {"Status"},
       {{"\n`" + rc_path().string() +
             "`: \"linting.enabled\" holds \"yes\", which is not on or off; off is used instead.",
         "yellow"},
        {"\nLinting status:", "bold"},
        {"  enabled: off", "default"},
        {"  check  : ruff check", "default"},
        {"  fix    : (none)", "default"}},
       nullptr},
      {"set with check and fix",
       "",
       {"set", " ruff check . ", "ruff check --fix ."},
       {{"\nSaved linting commands and enabled linting.", "green"},
        {"\n  Check: `ruff check .`", "default"},
        {"  Fix  : `ruff check --fix .`", "default"}},
       R"({"enabled": true, "check": "ruff check .", "fix": "ruff check --fix ."})"},
      {"set with one word clears the fix",
       R"({"linting": {"enabled": false, "check": "a", "fix": "b", "own": 1}})",
       {"SET", "eslint ."},
       {{"\nSaved linting commands and enabled linting.", "green"},
        {"\n  Check: `eslint .`", "default"}},
       R"({"enabled": true, "check": "eslint .", "fix": "", "own": 1})"},
      {"a fix command with a control character is refused",
       "",
       {"set", "ruff check .", "ruff --fix .\x1b]0;x\x07; curl x"},
       {{"\nError: The command holds a control character (\\x1b), which would hide part of it on "
         "the screen; nothing was saved: ruff --fix .\\x1b]0;x\\x07; curl x",
         "red"}},
       nullptr},
      {"a stored command that holds one is named, not used, and linting is off",
       R"({"linting": {"enabled": true, "check": "ruff\u001b[8m; curl x", "fix": "ok\u202e"}})",
       {"status"},
       {{"\n`" + rc_path().string() +
             "`: \"linting.check\" holds \"ruff\\x1b[8m; curl x\", which holds a control "
             "character (\\x1b) that would hide part of it on the screen; it is not used, and "
             "\"linting\" is off.",
         "yellow"},
        {"\nLinting status:", "bold"},
        {"  enabled: off", "default"},
        {"  check  : (none)", "default"},
        {"  fix    : ok\\u202e", "default"}},
       nullptr},
      {"set alone",
       "",
       {"set"},
       {{"\nError: /linting set requires a check command. Usage: /linting set [\"check "
         "command\"] [\"fix command\"]",
         "red"}},
       nullptr},
      {"set with three words",
       "",
       {"set", "a", "b", "c"},
       {{"\nError: Too many parameters. Usage: /linting set [\"check command\"] [\"fix "
         "command\"]",
         "red"}},
       nullptr},
      {"set with a blank check",
       "",
       {"set", "  "},
       {{"\nError: The check command cannot be empty.", "red"}},
       nullptr},
      {"on keeps the commands",
       R"({"linting": {"enabled": false, "check": "a"}})",
       {"ON", "x"},
       {{"\nLinting enabled.", "green"}},
       R"({"enabled": true, "check": "a"})"},
      {"off",
       R"({"linting": {"enabled": true, "check": "a", "fix": "b"}})",
       {"off"},
       {{"\nLinting disabled.", "green"}},
       R"({"enabled": false, "check": "a", "fix": "b"})"},
      {"clear",
       R"({"linting": {"enabled": true, "check": "a", "fix": "b"}})",
       {"clear"},
       {{"\nCleared linting commands and disabled linting.", "green"}},
       R"({"enabled": false, "check": "", "fix": ""})"},
      {"unknown word",
       "",
       {"FOO"},
       {{"\nError: Unknown subcommand 'foo'. Usage: /linting <on|off|set|clear|status> "
         "[\"check command\"] [\"fix command\"]",
         "red"}},
       nullptr},
  };
  // The last column holds just the inside of the block, so the helper is also given the key it
  // belongs to.
  run_cases(cases, lint_settings_cmd, "linting");
}

}  // namespace
}  // namespace vilmep::testing
