// Writes rows into the code-base index through a DB object, as a process of its own: used by the
// DB tests to have two processes write one file at the same time.
//
//   vilmep_db_write_rows <database path> <rel_path prefix> <row count>
//
// Exit status 0 when every write was flushed, 1 when the flush failed, 2 on bad arguments.
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/aio/aio.hpp"

#include "vilmep/db/db.hpp"

namespace {

aio::Awaitable<bool> write_rows(std::string path, std::string prefix, int count) {
  vilmep::DB db(std::move(path));
  co_await db.start_writer();
  for (int i = 0; i < count; ++i) {
    vilmep::Params row{prefix + std::to_string(i), "summary " + std::to_string(i)};
    co_await db.enqueue("INSERT INTO folder_summaries(rel_path, summary) VALUES (?, ?)", row);
  }
  vilmep::FlushOptions options;
  options.raise_on_error = true;
  co_return co_await db.flush_and_close(options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vilmep_db_write_rows <database> <prefix> <count>\n";
    return 2;
  }
  bool ok = aio::run(write_rows(argv[1], argv[2], std::atoi(argv[3])));
  return ok ? 0 : 1;
}
