// The test-repair step of a goal: makes the failing tests that concern the goal pass, one test
// file at a time, each under a fresh checkpoint.
//
//   CheckOutcome tested = co_await test_repair("npm test", probe);
//
// The probe runs the tests once and names the failing test files. Only exit statuses settle
// anything: a first run that exits 0 has passed; one whose program the shell cannot find (status
// 127) is a settings problem, said so with the end of its output and no agent; a failing run with
// no file named to repair has failed, shown with the end of its output. Each listed file gets at
// most two agent passes, the first at the goal's thinking level, the second at MORE. The agent
// answers the command that runs the file's tests, or "DELETED" when it removed the file: a
// "DELETED" counts only when the file is gone, and an answer that does not read as a shell
// command (prose) settles nothing and is never offered for approval. The step runs the agent's
// command itself and judges the file by its exit status; the command passes the same gate as the
// agent's unrestricted shell tool (the goal's yolo flag, a grant, the command policy, or the
// user's approval; unattended goals without yolo are refused) and runs with SHELL_TIMEOUT as the
// configured test command runs (a failure anywhere in a pipeline is its failure); a refused
// command is a failed check. Every file ends with one verdict line: PASSED, DELETED or
// FAILED (unable to fix). After the repairs the configured command runs again, and its exit
// status alone says whether the tests passed: a failure shows the end of its output.
//
// A run that was refused, or that failed for what the confinement withholds, ends the step with
// no agent (confinement_end in step_support.hpp), before the repairs and after them.
//
// Answers kPassed, kFailed (the tests could not run or still fail), kCommandNotFound, kWithheld
// or kNotRun. Errors of
// the probe and cancellation reach the caller; any other failure while a file is repaired ends
// in that file's verdict. Loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/steps/failing_test_probe.hpp"
#include "vilmep/steps/step_support.hpp"

namespace vilmep {

// One run of `testing_cmd` and its failing test files; none when the tests could not run.
using FailingTestProbe =
    std::function<aio::Awaitable<std::optional<TestRun>>(std::string testing_cmd)>;

aio::Awaitable<CheckResult> test_repair(std::string base_testing_cmd, FailingTestProbe probe);

// One agent pass over the failing test file of `test_file`, at `thinking` (none: the goal's
// level). Answers the agent's final reply unchanged; throws ai::NoAnswerError when there is none
// and what model_gateway throws.
aio::Awaitable<std::string> fix_test_file(json::Json test_file, std::string testing_cmd,
                                          std::optional<ThinkingLevel> thinking = std::nullopt);

// Whether `test_file_cmd` may run and exits with status 0 (see the gate above).
aio::Awaitable<bool> check_test_file(std::string test_file_cmd);

// The prompt of a repair pass: the file, which of its tests fail and why as the test run showed
// (`why_failed`, left out when blank), the command and the goal.
std::string build_test_repair_prompt(const std::string& failing_test_file,
                                     const std::string& testing_cmd,
                                     const std::string& why_failed = {});

}  // namespace vilmep
