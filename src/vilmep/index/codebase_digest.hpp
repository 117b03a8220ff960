// The index refresh: file summaries first, then the folder summaries of what they changed.
//
//   DigestReport report = co_await codebase_digest();   // each step opens its own database
//   if (!report.complete()) ...                          // files left without a summary
//
// Logs three progress lines through the terminal application's logger when it has one, else
// through "vilmep.codebase_digest". Files the run could not summarise are said in one red line
// (how many of how many, and the first cause) and reported; they are tried again on the next
// run. Errors of either step pass through unchanged; the folder step runs only after the file
// step succeeded.
#pragma once

#include <cstddef>
#include <string>

#include "base/aio/awaitable.hpp"

namespace vilmep {

class DB;

struct DigestReport {
  std::size_t summarised = 0;  // files whose summary this run stored
  std::size_t failed = 0;      // files it had to summarise but could not
  std::string failure_cause;   // the first failure's cause; "" when none failed

  bool complete() const { return failed == 0; }
  // Whether the run summarised nothing of what it had to.
  bool summarised_nothing() const { return failed > 0 && summarised == 0; }
};

aio::Awaitable<DigestReport> codebase_digest(DB* db = nullptr);

}  // namespace vilmep
