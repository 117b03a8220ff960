#include <cerrno>
#include <cstdint>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/internal/spawn.hpp"
#include "base/process/process.hpp"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// After a kill, descendants that escaped the group may keep a pipe open: read on for this long
// at most before giving up on the end of the stream.
constexpr std::chrono::milliseconds kDrainAfterKill{500};
// How often the processes of a confined child run by root are counted (the kernel does not bound
// root's: confinement.hpp).
constexpr std::chrono::milliseconds kCountEvery{250};

struct Stream {
  internal::Fd fd;
  std::string* text;
  bool* truncated;
};

void append_capped(std::string& text, bool& truncated, const char* data, std::size_t n,
                   std::size_t cap) {
  std::size_t room = text.size() < cap ? cap - text.size() : 0;
  if (n > room) truncated = true;
  text.append(data, std::min(n, room));
}

}  // namespace

Result run(const Options& options, const Limits& limits, std::stop_token stop) {
  internal::Spawned child = internal::spawn(options);
  const std::unique_ptr<ChildRelay> relay = std::move(child.relay);
  Result result;
  std::vector<Stream> streams;
  if (child.out) streams.push_back({std::move(child.out), &result.out, &result.out_truncated});
  if (child.err) streams.push_back({std::move(child.err), &result.err, &result.err_truncated});
  internal::Fd in = std::move(child.in);
  std::string_view input = options.input;
  if (in && (input.empty() || ::fcntl(in.get(), F_SETFL, O_NONBLOCK) != 0)) in.reset();
  // Readable when the child ends, so that one poll waits for output and exit alike.
  internal::Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  std::optional<int> returncode;
  // Becomes readable when a stop is requested, so that poll wakes for it too.
  internal::Fd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (stop.stop_possible() && stop_fd) {
    on_stop.emplace(stop, [fd = stop_fd.get()] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }

  std::optional<Clock::time_point> deadline;
  if (limits.timeout) deadline = Clock::now() + *limits.timeout;
  const unsigned counted_bound =
      options.confinement && ::geteuid() == 0 ? options.confinement->max_processes : 0;
  Clock::time_point next_count = Clock::now() + kCountEvery;
  bool killed = false;
  char buf[65536];

  while (!streams.empty() || in || (!returncode && exit_fd)) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        if (killed) break;  // drained as long as we will
        kill_tree(child.pid);
        killed = true;
        result.timed_out = true;
        deadline = Clock::now() + kDrainAfterKill;
        continue;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    if (counted_bound != 0 && !killed && !returncode) {
      if (Clock::now() >= next_count) {
        const std::size_t held = descendants(child.pid).size();
        // From the end of the count: on a busy machine counting itself takes a while.
        next_count = Clock::now() + kCountEvery;
        if (held > counted_bound) {
          kill_tree(child.pid);
          killed = true;
          result.over_process_bound = true;
          deadline = Clock::now() + kDrainAfterKill;
          continue;
        }
      }
      const int until = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(next_count - Clock::now()).count()));
      wait_ms = wait_ms < 0 ? until : std::min(wait_ms, until);
    }
    std::vector<pollfd> fds;
    for (auto& s : streams)
      fds.push_back({s.fd.get(), POLLIN, 0});
    const std::size_t in_index = fds.size();
    if (in) fds.push_back({in.get(), POLLOUT, 0});
    const std::size_t exit_index = fds.size();
    if (!returncode && exit_fd) fds.push_back({exit_fd.get(), POLLIN, 0});
    const std::size_t stop_index = fds.size();
    if (!killed && on_stop) fds.push_back({stop_fd.get(), POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop_index < fds.size() && fds[stop_index].revents) {
      kill_tree(child.pid);
      killed = true;
      result.stopped = true;
      deadline = Clock::now() + kDrainAfterKill;
      continue;
    }
    if (in_index < exit_index && fds[in_index].revents) {
      ssize_t n = ::write(in.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      // Written, or refused for good (the child closed its end): either way the input ends here.
      if (input.empty() || (n < 0 && errno != EINTR && errno != EAGAIN)) in.reset();
    }
    if (exit_index < stop_index && fds[exit_index].revents) {
      int status = 0;
      if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
        returncode = internal::returncode_of(status);
      }
    }
    for (std::size_t i = streams.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(streams[i].fd.get(), buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      append_capped(*streams[i].text, *streams[i].truncated, buf, static_cast<std::size_t>(n),
                    limits.max_output_bytes);
    }
  }
  if (!returncode) returncode = internal::reap(child.pid);
  result.returncode = *returncode;
  return result;
}

}  // namespace process
