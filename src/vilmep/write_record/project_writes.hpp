// The project's files that the model's file tools and the applied write reports of confined
// commands wrote, in the order they were written, for what must learn of each such write while
// the program runs: a yes to running a project's MCP servers unconfined holds only while none of
// the files it covers changes (app/internal/mcp_project_digest.hpp). And the one hook that learns
// of such a write before it lands, so that what would load the new bytes (a server that watches
// its files) is stopped first: the writers ask it and wait for its answer.
//
//   const std::uint64_t mark = project_writes_mark();
//   before_project_writes({"src/a.py"});                // throws ProjectWriteRefused: no write
//   note_project_writes({"src/a.py"});                  // a file tool, an applied report
//   ProjectWrites since = project_writes_since(mark);   // {"src/a.py"}
//
// Paths are relative to the project root, lexically normalised. The last kMaxKept writes are kept:
// a mark older than those finds them `lost`. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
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

// Told of a write of the project's `paths` (relative to its root) before it lands, on the
// writer's thread, which waits for the answer: "" lets the write go ahead; any other answer is
// why it must not happen.
using BeforeProjectWrites = std::function<std::string(const std::vector<std::string>& paths)>;

// Installs a hook for as long as it lives, in place of any other.
class BeforeProjectWritesHook {
 public:
  explicit BeforeProjectWritesHook(BeforeProjectWrites hook);
  ~BeforeProjectWritesHook();
  BeforeProjectWritesHook(const BeforeProjectWritesHook&) = delete;
  BeforeProjectWritesHook& operator=(const BeforeProjectWritesHook&) = delete;

 private:
  std::shared_ptr<const BeforeProjectWrites> hook_;
};

// A write the hook refused; what() says why.
class ProjectWriteRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Called by each writer just before it writes, replaces or removes `paths`: asks the hook
// installed, if any, and throws ProjectWriteRefused with its reason when it refuses.
void before_project_writes(const std::vector<std::string>& paths);

}  // namespace vilmep
