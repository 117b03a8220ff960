// Appends one usage record of the session to the file named with --usage: one line of compact
// JSON, for example
//
//   {"timestamp":"2026-03-04T05:06:07Z","input_tokens":1200,"output_tokens":300,"cost":0.12,"dev_time":3.0}
//
// Token counts become integers (none, zero, false or empty give 0; reals are truncated; numeric
// texts are parsed); cost and developer time become reals rounded to two decimals on the exact
// binary value, ties to even (0.125 -> 0.12). "~" and "$VAR"/"${VAR}" in the path are expanded
// and missing folders created. The line is appended under an exclusive flock and synced, so
// appends by several processes never interleave.
//
//   co_await usage_ledger(path, {.input_tokens = u.input_tokens, .output_tokens = u.output_tokens,
//                                .cost = u.session_cost, .dev_time = u.total_dev_time});
//
// Failures: a value that cannot be converted throws std::invalid_argument before any file is
// touched; file errors are logged on the root logger ("Failed to append usage metrics to ...",
// "All write methods failed for usage file ...") and answered (the cause, such as
// "/x/u.jsonl: No such file or directory"), never raised. Cancellation passes.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

struct UsageMetrics {
  json::Json input_tokens;
  json::Json output_tokens;
  json::Json cost;
  json::Json dev_time;
};

// Appends the record; answers why it was not written, or none when it was.
aio::Awaitable<std::optional<std::string>> usage_ledger(std::string output_path,
                                                        UsageMetrics metrics);

}  // namespace vilmep
