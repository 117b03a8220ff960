/*
 * Asks a tool-using agent for the command that runs the project's tests and turns its answer into
 * one approved command line. The folder tree is put behind fixed instructions, the model request
 * runs with a short list of tools, and the reply is stripped of decorations before approval is
 * sought. Approval comes last, so it covers exactly the text handed to the caller. The found
 * command is returned and not stored here, and errors from the model request or the approval pass
 * through to the caller.
 */
#include "vilmep/steps/test_command_finder.hpp"

#include <utility>
#include <vector>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/unrestricted_shell.hpp"
#include "vilmep/steps/step_support.hpp"

namespace vilmep {

namespace {

// Goes along with the command into the approval request, as the reason for running it.
constexpr std::string_view kApprovalReason =
    "Run the project's tests (command found by test discovery)";

// The instructions; the folder tree follows the last line.
constexpr std::string_view kDiscoveryTemplate =
    "\n"
    "# Task\n"
    "You are an agent that must determine the **single most likely command** to\n"
    "run this repository's tests. You may read files and use the `restricted_shell`\n"
    "tool to run shell commands. If you discover a viable, verified command,\n"
    "return the command, otherwise return the word `NONE`.\n"
    "\n"
    "## Rules of engagement\n"
    "- **Be fast, safe, and minimally invasive.** Prefer discovery and\n"
    "  “dry-run/collect-only” probes over running the full test suite.\n"
    "- **Verify before returning.** A command is only acceptable if a quick probe\n"
    "  shows that it's the test runner for this project (e.g., lists tests,\n"
    "  collects tests, or runs a tiny subset and exits successfully).\n"
    "- **No destructive ops.** Do not modify files, install packages, start\n"
    "  services, or run migrations. Avoid commands with `--watch`, `--coverage`\n"
    "  (slow), or long e2e suites unless that's the only way to verify.\n"
    "- **Monorepos are allowed.** If the repo has multiple subprojects, pick the\n"
    "  top-level test command (or the most prominent package). If needed, `cd`\n"
    "  into the right subdirectory for verification.\n"
    "\n"
    "## What to look for (in this order)\n"
    "1. **CI configs** (highest signal):  \n"
    "   `.github/workflows/*.yml`, `.gitlab-ci.yml`, `.circleci/config.yml`,\n"
    "   `.travis.yml`, `azure-pipelines.yml` → extract the exact test step\n"
    "   command(s).\n"
    "2. **Task runners**:  \n"
    "   `Makefile` (`make test`), `justfile` (`just test`), `Taskfile.yml` (`task test`).\n"
    "3. **Language-specific markers & defaults**:\n"
    "   - **JavaScript/TypeScript**: `package.json` (`scripts.test`), workspaces.  \n"
    "     Fallbacks: `npx jest`, `npx vitest run`, `npx mocha`, `npx playwright test`, `npx "
    "cypress run`.\n"
    "   - **Python**: `tox.ini` / `[tool.tox]` → `tox -q`; `noxfile.py` → `nox`; "
    "`pytest.ini`/`pyproject.toml [tool.pytest.ini_options]`/`tests/` → `pytest -q`; fallback "
    "`python -m unittest`.\n"
    "   - **Java/Kotlin**: `pom.xml` → `mvn -q test`; `build.gradle*` → `./gradlew test || gradle "
    "test`.\n"
    "   - **Go**: `go.mod` → `go test ./...`.\n"
    "   - **Rust**: `Cargo.toml` → `cargo test`.\n"
    "   - **.NET**: `*.sln` / `*.csproj` → `dotnet test --nologo`.\n"
    "   - **Ruby**: `Rakefile` (`rake test`), or `bundle exec rspec`.\n"
    "   - **PHP**: `composer.json` `scripts.test` or `vendor/bin/phpunit`.\n"
    "   - **C/C++**: `ctest` (when CMake tree present), `meson test`, `ninja test`, `make test`.\n"
    "   - **Bazel/Pants**: `bazel test //...`, `pants test ::`.\n"
    "\n"
    "## How to verify cheaply (pick 1 fast probe that proves it's the right runner)\n"
    "- **JS**:  \n"
    "  - If `package.json` has `scripts.test`: run `{npm|yarn|pnpm} run -s test -- -h` OR "
    "`--list`/`--help` of the framework.  \n"
    "  - Frameworks:  \n"
    "    - Jest: `npx jest --listTests --ci` or `--help`  \n"
    "    - Vitest: `npx vitest --help` or `npx vitest list`  \n"
    "    - Playwright: `npx playwright test --list` (if supported) or `--help`\n"
    "- **Pytest**: `pytest -q --collect-only` (expects nonzero test count if tests exist; exit "
    "code 0).\n"
    "- **Unittest**: `python -m unittest -h` (help OK) or `python -m unittest discover -s tests -p "
    "'test*.py' -v -f -k smoke` if a smoke test exists.\n"
    "- **tox**: `tox -q -a` (list envs) OR `tox -q -e py --notest` if `py` exists.\n"
    "- **Maven**: `mvn -q -DskipTests help:describe -Dcmd=test` (help exists) or `mvn -q "
    "-Dtest=*NoSuchTest* test` to ensure lifecycle runs quickly.\n"
    "- **Gradle**: `./gradlew -q tasks --all | grep -i '^test'` OR `./gradlew -q testClasses`.\n"
    "- **Go**: `go test ./... -list=.` (lists tests; exit 0).\n"
    "- **Rust**: `cargo test -- --list` (lists tests; exit 0).\n"
    "- **.NET**: `dotnet test -?` (help) or `dotnet test --list-tests` (if supported).\n"
    "- **CTest**: `ctest -N` (show tests to be run; exit 0).\n"
    "\n"
    "A probe is considered **successful** if:\n"
    "- Exit code is 0 **and**\n"
    "- Output clearly indicates test runner help/list/collection OR shows a\n"
    "  non-zero number of discovered tests.\n"
    "\n"
    "If every probe fails or finds no tests, return the word `NONE`.\n"
    "\n"
    "## Confidence scoring (for explainability)\n"
    "- +3 CI config shows the command  \n"
    "- +2 Explicit script or task target found (e.g., `scripts.test`, `make test`)  \n"
    "- +1 Runner config present (e.g., `pytest.ini`, `pom.xml`)  \n"
    "- -1 Runner binary missing (probe says command not found)  \n"
    "- -2 Probe lists zero tests or fails to collect  \n"
    "\n"
    "Pick the **single best** verified command (highest score; break ties by project "
    "conventions).\n"
    "\n"
    "## Available tools    \n"
    "- `list_folder`: To list the contents of a directory.\n"
    "- `fetch_file_digests`: To get summaries of files.\n"
    "- `view_file`: To read the contents of a file.\n"
    "- `restricted_shell`: To execute shell commands.\n"
    "\n"
    "## Output\n"
    "Respond with the simplest version of the verified command that will run the tests,\n"
    "examples:\n"
    "\n"
    "`pytest -q --collect-only` -> `pytest`\n"
    "`tox -q -a` -> `tox`\n"
    "`npx vitest list` -> `npx vitest`\n"
    "\n"
    "**Only** return the command, **do not** include any prose, explanations,\n"
    "code fences or other decorations. Assume your response will be passed directly\n"
    "to the shell for execution.\n"
    "\n"
    "If you cannot find a viable, verified command, you **must** return the single\n"
    "word `NONE` (don't include backticks).\n"
    "\n"
    "# Codebase Folder Structure\n";

logging::Logger& test_command_finder_log() {
  return logging::get_logger();
}

// Matches by prefix after stripping, so an indented fence and one with a language tag, such as
// "```sh", both count.
bool is_fence(std::string_view line) {
  return text::strip(line).starts_with("```");
}

// `text` without pairs of back-ticks that enclose it, white space stripped.
std::string without_enclosing_backticks(std::string text) {
  text = text::strip(text);
  // The size test keeps a lone back-tick from being taken as both ends of a pair. Each round
  // removes one pair and strips again: "``pytest``" becomes "`pytest`" and then "pytest".
  // Back-ticks inside a command stay, as in "echo `date`", because the first character is not one.
  while (text.size() >= 2 && text.front() == '`' && text.back() == '`')
    text = text::strip(std::string_view(text).substr(1, text.size() - 2));
  return text;
}

}  // namespace

// Has three outcomes that callers must tell apart: none when the agent answered NONE, an empty
// text when nothing is left after cleaning, and otherwise the command. For example, an answer of
// the three lines "```sh", "pytest -q" and "```" loses its first and last line and yields "pytest
// -q".
std::optional<std::string> clean_test_command(std::string_view answer) {
  std::vector<std::string> lines = text::splitlines(text::strip(answer));
  // The two fences are removed independently, so an answer cut off before its closing fence is
  // still cleaned.
  if (!lines.empty() && is_fence(lines.front())) lines.erase(lines.begin());
  // Emptiness has to be tested again, because the line just erased may have been the only one and
  // `back()` needs an element.
  if (!lines.empty() && is_fence(lines.back())) lines.pop_back();
  std::string command;
  // The first line with text left after cleaning wins and everything below it is dropped, so an
  // explanation following the command never becomes part of it. If no line qualifies, `command`
  // ends up empty.
  for (const std::string& line : lines) {
    command = without_enclosing_backticks(line);
    if (!command.empty()) break;
  }
  // Compared after the back-ticks are gone and in upper case, so "none" and "`None`" also mean
  // that no command was found. The match is on the whole line, which leaves a command that merely
  // contains the word untouched.
  if (text::to_upper(command) == "NONE") return std::nullopt;
  return command;
}

aio::Awaitable<std::string> build_test_discovery_prompt() {
  const std::string tree = co_await folder_tree_text();
  // The instructions end with a heading and a line break, so the tree has to follow directly to
  // stand under that heading. For a project without files the heading remains with an empty line
  // below it.
  co_return std::string(kDiscoveryTemplate) + tree + "\n";
}

// Runs prompt, model request, cleaning and approval strictly in that order, each step needing the
// result of the one before. Of the two results without a usable command, none stands for NONE or a
// refusal, and an empty text for a blank answer.
aio::Awaitable<std::optional<std::string>> test_command_finder() {
  test_command_finder_log().info("==TEST_COMMAND_FINDER==");
  std::string prompt = co_await build_test_discovery_prompt();
  // Must come before the request below, which moves the prompt away.
  test_command_finder_log().debug("{}", prompt);
  ai::ModelParams params;
  // These are the four tools that the instructions list under "Available tools". Change both
  // together, or the agent is told of a tool it does not have or is not told of one it has.
  params.tools = std::vector<std::string>{"list_folder", "fetch_file_digests", "view_file",
                                          "restricted_shell"};
  // Several models are passed so that the request can fall back on another, with the goal's own
  // family at the front.
  std::vector<LlmModel> models = goal_step_models(LlmPurpose::DISCOVER_TESTS);
  // Discovery verifies a command by running a quick probe of the test runner.
  ai::GatewayOptions options;
  options.shell_runs_checks = true;
  const json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt),
                                                        std::move(params), std::move(options));
  // Throws when the request brought back an empty list of results. Nothing here catches that, so a
  // missing answer reaches the caller as an error and is not mistaken for NONE.
  const std::string answer = agent_reply_text(results);
  test_command_finder_log().info("Testing command: {}", answer);
  std::optional<std::string> command = clean_test_command(answer);
  // Leaves before the approval, since there is nothing to approve. Returning `command` itself
  // keeps the difference between none and an empty text.
  if (!command || command->empty()) co_return command;
  // A value here is the text of a refusal, and no value means the command may be run. The cleaned
  // command is submitted, not the raw answer, so what was approved and what is returned are the
  // same string.
  const std::optional<std::string> refusal =
      co_await ai::tools::approve_shell_command(*command, std::string(kApprovalReason));
  if (refusal) {
    test_command_finder_log().warning("Discovered test command refused: {}", *refusal);
    // To the caller a refusal looks just like NONE. Only the warning in the log tells them apart.
    co_return std::nullopt;
  }
  co_return command;
}

}  // namespace vilmep
