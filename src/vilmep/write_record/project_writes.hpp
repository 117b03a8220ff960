// The project's files that the model's file tools and the applied write reports of confined
// commands wrote, in the order they were written, for what must learn of each such write while
// the program runs: a yes to running a project's MCP servers unconfined holds only while none of
// the files it covers changes (app/internal/mcp_project_digest.hpp).
//
//   const std::uint64_t mark = project_writes_mark();
//   note_project_writes({"src/a.py"});                  // a file tool, an applied report
//   ProjectWrites since = project_writes_since(mark);   // {"src/a.py"}
//
// Paths are relative to the project root, lexically normalised. The last kMaxKept writes are kept:
// a mark older than those finds them `lost`. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vilmep {

struct ProjectWrites {
  std::set<std::string> paths;
  // Writes made since the mark were dropped: which files they were is no longer known.
  bool lost = false;
};

inline constexpr std::size_t kMaxKeptProjectWrites = 100'000;

// Where the record of writes stands now.
std::uint64_t project_writes_mark();

void note_project_writes(const std::vector<std::string>& paths);

// The files written after `mark` was taken.
ProjectWrites project_writes_since(std::uint64_t mark);

}  // namespace vilmep
