/*
 * Runs a program beside a test and finds out when it can be reached. The constructor prepares the
 * argument and environment arrays, forks and puts the child in a process group of its own; kill(),
 * which the destructor also calls, signals that group and reaps the child. The port functions
 * share no state with the class: a test can take a number from free_port(), hand it to the program
 * and poll it with wait_for_port().
 */
#include "tests/support/background_process.hpp"

#include <cstdlib>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/eventually.hpp"

extern char** environ;

namespace test_support {

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv,
                                     std::vector<std::pair<std::string, std::string>> env) {
  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<std::string> entries;
  // Drops inherited entries that `env` sets anew: with {"PORT", "81"} an inherited "PORT=80" is
  // left out, so the child sees one value.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : env)
      replaced = replaced || n == name;
    if (!replaced) entries.push_back(entry);
  }
  for (const auto& [name, value] : env)
    entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The array points into the strings of `entries`, which must not change from here on.
  for (std::string& e : entries)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close_range(3, ~0U, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
}

BackgroundProcess::~BackgroundProcess() {
  kill();
}

void BackgroundProcess::kill() {
  // After the first call pid_ is -1, so the destructor may follow an explicit kill(). Passing -1
  // on would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname() then reads which one it was.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_for_port(int port, std::chrono::milliseconds patience) {
  const auto accepts = [port] {
    // Each attempt takes a new socket, since one whose connect failed cannot be portably reused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  };
  return static_cast<bool>(eventually(accepts, {.patience = patience}));
}

}  // namespace test_support
