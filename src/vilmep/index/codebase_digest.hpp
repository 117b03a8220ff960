// The index refresh: file summaries first, then the folder summaries of what they changed.
//
//   co_await codebase_digest();   // each step opens and closes its own database object
//
// Logs three progress lines through the terminal application's logger when it has one, else
// through "vilmep.codebase_digest". Errors of either step pass through unchanged; the folder
// step runs only after the file step succeeded.
#pragma once

#include "base/aio/awaitable.hpp"

namespace vilmep {

class DB;

aio::Awaitable<void> codebase_digest(DB* db = nullptr);

}  // namespace vilmep
