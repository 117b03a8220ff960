// Child processes: start a program with pipes, in a process group of its own, and either run it
// to the end on the calling thread (process::run, for worker threads) or drive it from the event
// loop (process::Child, for long-lived peers such as MCP servers).
//
//   process::Result r = process::run({.argv = process::shell_argv("make test")},
//                                    {.timeout = std::chrono::seconds(300)});
//
//   auto child = process::Child::spawn({.argv = {"server"}, .in = process::Stdio::kPipe});
//   co_await child.write("{...}\n");
//   std::optional<std::string> line = co_await lines.next_line(child);
//
// The child receives only descriptors 0-2 (a confined one's bubblewrap also the ones it reads its
// set-up from); signal dispositions are reset to defaults. A program name without "/" is one of
// the programs this process trusts (program_table.hpp), never looked up in the child's PATH. A
// confined child (Options::confinement) is started by bubblewrap, which is the child this module
// sees and kills. A time-out, kill_tree
// and a Child destroyed while running all kill the whole process group and every descendant found
// under /proc, and reap the child: no zombies, no leaked descriptors. A Child that leads its own
// group stays unreaped after it ends, until it is destroyed: its group id cannot be reused
// meanwhile, so signal_group and kill_tree still reach what is left of the group (a grandchild
// holding a pipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/aio/awaitable.hpp"
#include "base/process/confinement.hpp"

namespace process {

enum class Stdio { kInherit, kNull, kPipe, kToStdout /* stderr only */ };

// How long a child, and the processes it starts, may outlive this process.
enum class Lifetime {
  kFree,  // as they choose
  // Ended when this process ends, even by SIGKILL: a guardian process between this process and
  // the child (internal/guardian.hpp) sends them SIGTERM, and a second later SIGKILL, wherever
  // they went (a session of their own included). pid() is then the guardian's, whose process
  // group the child shares; its return code is the child's.
  kEndWithCaller,
  // As kEndWithCaller, and what the child left running is killed as soon as the child ends.
  kEndWithChild,
};

struct Options {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;  // added or replaced
  std::vector<std::string> env_unset;
  bool clear_env = false;  // start from an empty environment, then env_set
  Stdio in = Stdio::kNull;
  // run() only, with `in` kPipe: written to the child's standard input, which is then closed.
  std::string input;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
  bool new_process_group = true;  // always, with a lifetime other than kFree
  Lifetime lifetime = Lifetime::kFree;
  // Runs the program confined (confinement.hpp); the program is then looked up inside, in the
  // child's PATH.
  std::optional<Confinement> confinement;
};

// The program could not be started. code() is the errno value (ENOENT for a missing program).
class SpawnError : public std::runtime_error {
 public:
  SpawnError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// {"/bin/sh", "-c", command}.
std::vector<std::string> shell_argv(std::string_view command);

struct Limits {
  std::optional<std::chrono::milliseconds> timeout;
  std::size_t max_output_bytes = 10 * 1024 * 1024;  // per stream; the rest is read and dropped
};

struct Result {
  std::string out;  // raw bytes
  std::string err;
  int returncode = 0;  // exit status, or minus the signal number
  bool timed_out = false;
  bool stopped = false;
  // A confined child run by root held more processes than its bound, and was killed.
  bool over_process_bound = false;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs the program to its end on this thread, writing `input` and reading both pipes at once so
// that a full pipe never blocks it (a child that stops reading its input gets the rest dropped). On
// time-out the process group and its descendants are killed and reaped, and the output read so far
// is returned with timed_out set. A stop requested through `stop` (as aio::to_thread does when its
// awaiter is cancelled) kills and reaps the same way, with stopped set. A confined child run by
// root is counted every quarter second and killed the same way, with over_process_bound set,
// once it holds more processes than its bound. Throws SpawnError.
Result run(const Options& options, const Limits& limits = {}, std::stop_token stop = {});

// Sends SIGKILL to the process group led by `pid` (when it leads one) and to every descendant of
// `pid`. Does not reap.
void kill_tree(pid_t pid);

// Every descendant of `pid` found under /proc, parents before their children (breadth first).
// Empty when `pid` has none or /proc cannot be read.
std::vector<pid_t> descendants(pid_t pid);

// Whether a process of the process group `group` has not ended: one that ended and waits to be
// reaped (a zombie) runs nothing and does not count. True when /proc cannot be read.
bool group_runs(pid_t group);

// A running child driven from the current aio loop. Move-only; loop-thread only.
class Child {
 public:
  // Starts the program. Throws SpawnError.
  static Child spawn(const Options& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the tree when the child still runs, else what is left of its own group; reaps it.
  ~Child();

  pid_t pid() const noexcept;

  // Writes all of `data` to the child's standard input. Throws std::system_error (EPIPE when the
  // child closed it).
  aio::Awaitable<std::size_t> write(std::string data);
  void close_stdin();

  // The next chunk of standard output / error; "" at the end of the stream.
  aio::Awaitable<std::string> read_stdout();
  aio::Awaitable<std::string> read_stderr();

  // Waits for the child to end and returns its return code (cancellable).
  aio::Awaitable<int> wait();
  // The return code when the child has ended, without waiting.
  std::optional<int> poll();

  // Sends `sig` to the child's own process group, also after the child itself has ended (to the
  // child alone when it has none).
  void signal_group(int sig);
  // SIGKILL to the group and every descendant; after the child has ended, to what is left of its
  // own group.
  void kill_tree();

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits a child's standard output into lines ("\n" removed; a final line without one is
// returned too). A line longer than `max_line` throws std::length_error.
class LineReader {
 public:
  explicit LineReader(std::size_t max_line = 64 * 1024 * 1024) : max_line_(max_line) {}
  // The next line, or none at the end of the stream.
  aio::Awaitable<std::optional<std::string>> next_line(Child& child);

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no newline
  bool eof_ = false;
};

}  // namespace process
