// What each network of a confined command costs: the start of a confined `true` with a loopback
// of its own, with the host's loopback relayed (the listening sockets made inside, a relay
// thread) and with the host's network shared; and 100 connections to a host's loopback service
// (1 KiB each way) made from inside, relayed or shared.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

namespace {

namespace fs = std::filesystem;

process::Network network_of(int64_t arg) {
  return arg == 0   ? process::Network::kNone
         : arg == 1 ? process::Network::kLoopback
                    : process::Network::kHost;
}

process::Confinement confinement(const fs::path& work, process::Network network) {
  return {.network = network,
          .work_folder = work.string(),
          .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"},
          .private_folders = {"/tmp"}};
}

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "vilmep-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A service on the host's loopback that sends back what each connection sent, until stopped.
struct EchoService {
  files::UniqueFd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  std::atomic<bool> stop = false;
  std::thread thread;
  EchoService() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof in;
    auto* address = reinterpret_cast<sockaddr*>(&in);
    if (::bind(listener.get(), address, size) != 0 || ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), address, &size) != 0)
      throw std::runtime_error("cannot listen");
    port = ntohs(in.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd p{listener.get(), POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        files::UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char buf[4096];
        ssize_t n = 0;
        while (c && (n = ::read(c.get(), buf, sizeof buf)) > 0)
          if (::write(c.get(), buf, static_cast<std::size_t>(n)) != n) break;
      }
    });
  }
  ~EchoService() {
    stop = true;
    thread.join();
  }
};

// Runs `argv` confined in `work` with the benchmark's network, once per iteration.
void run_confined(benchmark::State& state, const Folder& work, std::vector<std::string> argv) {
  const process::Options options{.argv = std::move(argv),
                                 .cwd = work.path.string(),
                                 .confinement = confinement(work.path, network_of(state.range(0)))};
  for (auto _ : state) {
    const process::Result result = process::run(options);
    if (result.returncode != 0) {
      state.SkipWithError(("the command failed: " + result.err).c_str());
      return;
    }
  }
}

void BM_ConfinedStart(benchmark::State& state) {
  const Folder work;
  run_confined(state, work, {"/bin/true"});
}
BENCHMARK(BM_ConfinedStart)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfinedLoopbackConnections(benchmark::State& state) {
  const Folder work;
  EchoService service;
  const std::string code =
      "import socket\nfor _ in range(100):\n"
      "    s = socket.create_connection(('127.0.0.1', " +
      std::to_string(service.port) +
      "))\n"
      "    s.sendall(b'x' * 1024); s.shutdown(socket.SHUT_WR)\n"
      "    got = b''\n"
      "    while len(got) < 1024:\n"
      "        chunk = s.recv(4096)\n"
      "        if not chunk: break\n"
      "        got += chunk\n"
      "    assert len(got) == 1024\n"
      "    s.close()\n";
  run_confined(state, work, {"/usr/bin/python3", "-c", code});
}
BENCHMARK(BM_ConfinedLoopbackConnections)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
