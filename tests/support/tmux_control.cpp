#include "tests/support/tmux_control.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// A loaded machine can hold the server up for a while; a client silent for this long is gone.
constexpr std::chrono::seconds kPatience{60};

// The words of a line, split at single blanks.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t blank = line.find(' ', start);
    out.push_back(line.substr(start, blank - start));
    if (blank == std::string::npos) return out;
    start = blank + 1;
  }
}

// Whether `line` is "%<kind> <time> <number> <flags>" with the time and number of `begin`'s words.
bool closes(const std::string& line, const std::vector<std::string>& begin) {
  if (!line.starts_with("%end ") && !line.starts_with("%error ")) return false;
  const std::vector<std::string> w = words(line);
  return w.size() == 4 && w[1] == begin[1] && w[2] == begin[2];
}

}  // namespace

std::unique_ptr<TmuxControl> TmuxControl::attach(const std::string& socket,
                                                 const std::string& session) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string argv_words[] = {"tmux", "-L", socket, "-f", "/dev/null", "-C", "attach", "-t", session};
  std::vector<char*> argv;
  for (std::string& word : argv_words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "tmux", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return nullptr;
  }
  std::unique_ptr<TmuxControl> control(new TmuxControl(pid, ends[0]));
  // Attached once the client says which session it is in; what it printed before is dropped.
  const auto deadline = Clock::now() + kPatience;
  for (;;) {
    const std::optional<std::string> line = control->next_line(deadline);
    if (!line) return nullptr;
    if (line->starts_with("%session-changed ")) break;
  }
  // Pane output is not sent as notifications, and the client's size does not count.
  if (!control->command("refresh-client -f no-output,ignore-size")) return nullptr;
  return control;
}

TmuxControl::~TmuxControl() {
  end();
}

std::optional<std::string> TmuxControl::command(const std::string& command) {
  if (fd_ < 0) return std::nullopt;
  const std::string line = command + "\n";
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      end();
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  // The answer is the block "%begin <time> <number> 1" ... "%end" (or "%error") with the same
  // time and number; notifications come only between blocks, and blocks of other clients' commands
  // carry the flags 0.
  const auto deadline = Clock::now() + kPatience;
  std::vector<std::string> begin;
  std::string output;
  for (;;) {
    const std::optional<std::string> next = next_line(deadline);
    if (!next) {
      end();
      return std::nullopt;
    }
    if (begin.empty()) {
      if (next->starts_with("%begin ")) {
        begin = words(*next);
        if (begin.size() != 4 || begin[3] != "1") begin.clear();
      }
      continue;
    }
    if (closes(*next, begin)) return output;
    output += *next + "\n";
  }
}

std::optional<std::string> TmuxControl::next_line(Clock::time_point deadline) {
  for (;;) {
    const std::size_t end_of_line = pending_.find('\n');
    if (end_of_line != std::string::npos) {
      std::string line = pending_.substr(0, end_of_line);
      pending_.erase(0, end_of_line + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
}

void TmuxControl::end() {
  if (fd_ >= 0) ::close(fd_);  // the client detaches at the end of its input
  fd_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace test_support
