/*
 * Drives the runtime's tasks on one io_context and provides one-shot timers on the same loop. A
 * thread-local pointer, set for the length of a scope, tells code which loop it runs on. Posted
 * functions and timer handlers queue in the context and run while run_until or shutdown drives it.
 * run_main ties this together: it spawns the main task, runs until that is done, keeps its outcome
 * and then shuts down.
 */
#include "base/aio/loop.hpp"

#include <stdexcept>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/aio/internal/timer.hpp"
#include "base/aio/task.hpp"
#include "base/aio/thread.hpp"

namespace asio = boost::asio;

namespace aio {
namespace {
thread_local Loop* t_current_loop = nullptr;

// Scopes nest: run_until's, opened inside run_main's, puts back the pointer it found, so the loop
// stays current afterwards.
class CurrentLoopScope {
 public:
  explicit CurrentLoopScope(Loop* loop) : saved_(t_current_loop) { t_current_loop = loop; }
  ~CurrentLoopScope() { t_current_loop = saved_; }

 private:
  Loop* saved_;
};
}  // namespace

struct Loop::Impl {
  asio::io_context context{1};
  // Keeps run_one waiting when nothing is queued; without it the context would stop as soon as it
  // ran out of work.
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  WorkerPool workers;
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}

Loop::~Loop() {
  shutdown(std::chrono::milliseconds(0));
  impl_.reset();
}

void Loop::post(internal::UniqueFunction fn) {
  asio::post(impl_->context, std::move(fn));
}

bool Loop::in_loop_thread() const noexcept {
  return t_current_loop == this;
}

asio::io_context& Loop::context() noexcept {
  return impl_->context;
}

WorkerPool& Loop::workers() noexcept {
  return impl_->workers;
}

void Loop::run_until(const std::function<bool()>& done) {
  CurrentLoopScope scope(this);
  if (impl_->context.stopped()) impl_->context.restart();
  // done() is asked only between handlers, so a change made on another thread goes unseen until a
  // handler has run.
  while (!done())
    impl_->context.run_one();
}

void Loop::shutdown(std::chrono::milliseconds grace) {
  if (shut_down_) return;
  shut_down_ = true;
  CurrentLoopScope scope(this);
  // Strong references, so that no task dies while the loops below work through the list, and a
  // tasks_ that changes meanwhile does not upset the iteration.
  auto snapshot = [this] {
    std::vector<std::shared_ptr<internal::TaskCore>> live;
    for (internal::TaskCore* t : tasks_)
      live.push_back(t->shared_from_this());
    return live;
  };
  for (auto& t : snapshot())
    t->cancel();
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!tasks_.empty()) {
    auto left = deadline - std::chrono::steady_clock::now();
    // With a grace of 0 this breaks at once, and the tasks go straight to the teardown below.
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    impl_->context.run_one_for(left);
  }
  // Tasks that did not end in time: tear their frames down. Destroying one frame can end or
  // release others, so take a fresh snapshot each round.
  while (!tasks_.empty()) {
    auto live = snapshot();
    for (auto& t : live) {
      if (t->done()) continue;
      t->destroy_frame();
      t->finish_cancelled();
    }
  }
  // Let completions that are already queued (done-callbacks, finished worker calls) run, then
  // join the workers; whatever they post afterwards is dropped with the context.
  impl_->context.poll();
  impl_->workers.stop();
  impl_->context.poll();
  impl_->guard.reset();
  impl_->context.stop();
}

void post_to_loop(Loop& loop, internal::UniqueFunction fn) {
  loop.post(std::move(fn));
}

Loop& current_loop() {
  return internal::current_loop();
}

namespace internal {

Loop& current_loop() {
  if (!t_current_loop) throw std::logic_error("aio: no event loop runs on this thread");
  return *t_current_loop;
}

bool current_loop_is(const Loop& loop) noexcept {
  return t_current_loop == &loop;
}

void post(Loop& loop, UniqueFunction fn) {
  loop.post(std::move(fn));
}

WorkerPool& current_workers() {
  return current_loop().workers();
}

std::exception_ptr run_main(Awaitable<void> main, std::chrono::milliseconds grace) {
  Loop loop;
  std::exception_ptr error;
  {
    CurrentLoopScope scope(&loop);
    // Needs the scope above: run_until makes the loop current only for its own duration, and spawn
    // comes first.
    Task<void> task = spawn(std::move(main), "main");
    loop.run_until([&] { return task.done(); });
    if (task.cancelled()) {
      error = std::make_exception_ptr(Cancelled{});
    } else {
      error = task.error();
    }
  }
  loop.shutdown(grace);
  return error;
}

// --- Timer ---

struct Timer::Impl {
  explicit Impl(asio::io_context& ctx) : timer(ctx) {}
  asio::steady_timer timer;
  std::function<void()> fire;
  std::uint64_t generation = 0;
};

Timer::Timer(Loop& loop) : impl_(std::make_shared<Impl>(loop.context())) {}

Timer::~Timer() {
  cancel();
}

void Timer::start(std::chrono::nanoseconds after, std::function<void()> fire) {
  cancel();
  impl_->fire = std::move(fire);
  std::uint64_t gen = impl_->generation;
  impl_->timer.expires_after(after);
  // The handler shares ownership of Impl, so it may run after the Timer is gone. Asio cannot
  // recall a handler that is already queued, hence the generation: armed at 1 and re-armed at 2,
  // the first handler finds 2 != 1 and does nothing.
  impl_->timer.async_wait([impl = impl_, gen](const boost::system::error_code&) {
    if (impl->generation != gen || !impl->fire) return;
    // Moved out before the call, so a callback that re-arms or destroys the timer does not replace
    // the function being run.
    auto fire = std::exchange(impl->fire, nullptr);
    fire();
  });
}

void Timer::cancel() noexcept {
  ++impl_->generation;
  impl_->fire = nullptr;
  impl_->timer.cancel();
}

}  // namespace internal
}  // namespace aio
