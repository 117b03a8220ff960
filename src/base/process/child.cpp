#include <cerrno>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/aio/asio_bridge.hpp"
#include "base/aio/loop.hpp"
#include "base/aio/time.hpp"
#include "base/process/internal/spawn.hpp"
#include "base/process/process.hpp"

namespace asio = boost::asio;

namespace process {

// A child that leads its own process group is reaped only when the Child goes: until then its pid,
// and with it the group's id, cannot be taken by another process, so that what is left of the
// group can still be signalled after the leader has ended.
struct Child::Impl {
  explicit Impl(asio::io_context& ctx) : in(ctx), out(ctx), err(ctx), exit(ctx) {}
  ~Impl() {
    if (reaped || pid <= 0) return;
    if (!returncode) {
      process::kill_tree(pid);
    } else if (own_group) {
      ::killpg(pid, SIGKILL);
    }
    returncode = internal::reap(pid);
  }

  // The return code once the child has ended; notes the end without reaping a group leader.
  std::optional<int> try_reap() {
    if (returncode || pid <= 0) return returncode;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != pid) {
      return std::nullopt;
    }
    returncode = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
    if (!own_group) {
      internal::reap(pid);
      reaped = true;
    }
    return returncode;
  }

  pid_t pid = -1;
  bool own_group = false;
  std::optional<int> returncode;
  bool reaped = false;
  asio::posix::stream_descriptor in, out, err;
  asio::posix::stream_descriptor exit;  // a pidfd: readable once the child has ended
  std::unique_ptr<ChildRelay> relay;
};

namespace {

aio::Awaitable<std::string> read_chunk(asio::posix::stream_descriptor& d) {
  if (!d.is_open()) co_return std::string();
  std::string buf(65536, '\0');
  auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), aio::use_aio);
  if (ec) {
    if (ec != asio::error::eof) {
      boost::system::error_code ignored;
      d.close(ignored);
    }
    co_return std::string();
  }
  buf.resize(n);
  co_return buf;
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

Child Child::spawn(const Options& options) {
  internal::Spawned s = internal::spawn(options);
  auto impl = std::make_unique<Impl>(aio::current_loop().context());
  impl->pid = s.pid;
  impl->own_group = s.own_group;
  impl->relay = std::move(s.relay);
  if (s.in) impl->in.assign(s.in.release());
  if (s.out) impl->out.assign(s.out.release());
  if (s.err) impl->err.assign(s.err.release());
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
  if (pidfd >= 0) impl->exit.assign(pidfd);
  return Child(std::move(impl));
}

pid_t Child::pid() const noexcept {
  return impl_->pid;
}

aio::Awaitable<std::size_t> Child::write(std::string data) {
  if (!impl_->in.is_open()) throw std::system_error(EPIPE, std::generic_category(), "stdin closed");
  auto [ec, n] = co_await asio::async_write(impl_->in, asio::buffer(data), aio::use_aio);
  if (ec) throw std::system_error(ec.value(), std::generic_category(), "write to child");
  co_return n;
}

void Child::close_stdin() {
  boost::system::error_code ignored;
  impl_->in.close(ignored);
}

aio::Awaitable<std::string> Child::read_stdout() {
  return read_chunk(impl_->out);
}

aio::Awaitable<std::string> Child::read_stderr() {
  return read_chunk(impl_->err);
}

aio::Awaitable<int> Child::wait() {
  while (!impl_->try_reap()) {
    if (impl_->exit.is_open()) {
      auto [ec] =
          co_await impl_->exit.async_wait(asio::posix::descriptor_base::wait_read, aio::use_aio);
      if (ec && ec != asio::error::operation_aborted) impl_->exit.close(ec);
    } else {
      co_await aio::sleep(std::chrono::milliseconds(10));  // no pidfd on this kernel
    }
  }
  co_return *impl_->returncode;
}

std::optional<int> Child::poll() {
  return impl_->try_reap();
}

void Child::signal_group(int sig) {
  impl_->try_reap();
  if (impl_->own_group && !impl_->reaped) {
    ::killpg(impl_->pid, sig);
  } else if (!impl_->returncode) {
    ::kill(impl_->pid, sig);
  }
}

void Child::kill_tree() {
  if (!impl_->try_reap()) {
    process::kill_tree(impl_->pid);
  } else if (impl_->own_group && !impl_->reaped) {
    ::killpg(impl_->pid, SIGKILL);
  }
}

aio::Awaitable<std::optional<std::string>> LineReader::next_line(Child& child) {
  for (;;) {
    auto nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      co_return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) co_return std::nullopt;
      scanned_ = 0;
      co_return std::exchange(buffer_, std::string());
    }
    if (buffer_.size() > max_line_) throw std::length_error("line longer than the limit");
    std::string chunk = co_await child.read_stdout();
    if (chunk.empty()) eof_ = true;
    buffer_ += chunk;
  }
}

}  // namespace process
