// The test-repair step of a goal: makes the failing tests that concern the goal pass, one test
// file at a time, each under a fresh checkpoint.
//
//   co_await test_repair("npm test", failing_test_probe);
//
// The probe runs the tests and names the failing test files (records with "filepath" and
// "why_failed"); none means the tests could not run, an empty list that they passed. Each listed
// file gets at most two agent passes, the first at the goal's thinking level, the second at MORE.
// The agent answers the command that runs the file's tests, or "DELETED" when it removed the
// file; the step runs that command itself and judges the file by its exit status. The command
// passes the same gate as the agent's unrestricted shell tool (the goal's yolo flag, a grant, the
// command policy, or the user's approval; unattended goals without yolo are refused) and runs
// with SHELL_TIMEOUT; a refused command is a failed check. Every file ends with one verdict line:
// PASSED, DELETED or FAILED (unable to fix).
//
// Answers whether no failing test is left: false when the tests could not run or a file ended
// FAILED. Errors of the probe and cancellation reach the caller; any other failure while a file
// is repaired ends in that file's verdict. Loop thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"

namespace vilmep {

// The failing test files of one run of `testing_cmd`: none when the tests could not run, else a
// list (empty when they passed) of {"filepath", "why_failed"} records.
using FailingTestProbe =
    std::function<aio::Awaitable<std::optional<std::vector<json::Json>>>(std::string testing_cmd)>;

aio::Awaitable<bool> test_repair(std::string base_testing_cmd, FailingTestProbe probe);

// One agent pass over the failing test file of `test_file`, at `thinking` (none: the goal's
// level). Answers the agent's final reply unchanged; throws ai::NoAnswerError when there is none
// and what model_gateway throws.
aio::Awaitable<std::string> fix_test_file(json::Json test_file, std::string testing_cmd,
                                          std::optional<ThinkingLevel> thinking = std::nullopt);

// Whether `test_file_cmd` may run and exits with status 0 (see the gate above).
aio::Awaitable<bool> check_test_file(std::string test_file_cmd);

// The prompt of a repair pass.
std::string build_test_repair_prompt(const std::string& failing_test_file,
                                     const std::string& testing_cmd);

}  // namespace vilmep
