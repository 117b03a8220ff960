/*
 * Connects waiting coroutines to the end of tasks. A wait node suspends its coroutine, registers
 * done-callbacks on the tasks it waits for, and wakes when a callback, a timer or a cancel calls
 * for it; the resumed coroutine then checks for a cancel first. Callbacks capture their node by
 * address, so a node withdraws those still registered before it is destroyed.
 */
#include "base/aio/task.hpp"

#include <algorithm>

#include "base/aio/internal/timer.hpp"
#include "base/aio/loop.hpp"

namespace aio {

AnyTask::CallbackId AnyTask::add_done_callback(std::function<void(const AnyTask&)> cb) const {
  return core_->add_done_callback([cb = std::move(cb), self = *this] { cb(self); });
}

AnyTask current_task() {
  internal::TaskCore* t = internal::current_task();
  return t ? AnyTask(t->shared_from_this()) : AnyTask();
}

namespace internal {

bool TaskWaitNode::await_suspend(std::coroutine_handle<> h) {
  if (!begin_suspend(h)) return false;
  callback_ = target_->add_done_callback([this] {
    // Cleared before waking: this id has already fired, so a later detach() finds nothing to
    // remove.
    callback_.reset();
    wake();
  });
  return true;
}

void TaskWaitNode::await_resume() {
  check_cancelled();
}

bool TaskWaitNode::on_cancel() {
  // Passed on: the waiter keeps waiting and gets whatever the target ends with. A target that
  // has already ended takes no request: the waiter sees it as it resumes.
  if (propagate_) return target_->cancel();
  // Withdrawn first, or the target's end would wake a waiter that has already left.
  detach();
  wake_cancelled();
  return true;
}

void TaskWaitNode::detach() noexcept {
  if (callback_) target_->remove_done_callback(*std::exchange(callback_, std::nullopt));
}

namespace {

class WaitAllNode final : public WaitNode {
 public:
  WaitAllNode(std::vector<AnyTask>& tasks, std::optional<std::chrono::milliseconds> timeout)
      : tasks_(tasks), timeout_(timeout) {}
  ~WaitAllNode() override { detach(); }

  bool await_ready() const {
    return std::all_of(tasks_.begin(), tasks_.end(), [](const AnyTask& t) { return t.done(); });
  }
  bool await_suspend(std::coroutine_handle<> h) {
    if (!begin_suspend(h)) return false;
    for (AnyTask& t : tasks_) {
      if (t.done()) continue;
      // Counts running tasks only: with three tasks, one of them ended, it reaches 2 and the
      // second callback to run finishes the wait.
      ++pending_;
      callbacks_.emplace_back(t.core(), t.core()->add_done_callback([this] {
        if (--pending_ == 0) finish();
      }));
    }
    if (timeout_) {
      timer_.emplace(task()->loop());
      timer_->start(*timeout_, [this] { finish(); });
    }
    return true;
  }
  void await_resume() { check_cancelled(); }
  bool on_cancel() override {
    detach();
    wake_cancelled();
    return true;
  }

 private:
  // Reached from the last callback or the timer, whichever comes first; detach() silences the
  // other.
  void finish() {
    detach();
    wake();
  }
  void detach() noexcept {
    for (auto& [core, id] : callbacks_)
      core->remove_done_callback(id);
    callbacks_.clear();
    if (timer_) timer_->cancel();
  }

  // Refers to wait_all's own vector, whose handles also keep the raw pointers in callbacks_ alive.
  std::vector<AnyTask>& tasks_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<Timer> timer_;
  std::vector<std::pair<TaskCore*, TaskCore::CallbackId>> callbacks_;
  std::size_t pending_ = 0;
};

}  // namespace
}  // namespace internal

Awaitable<WaitResult> wait_all(std::vector<AnyTask> tasks,
                               std::optional<std::chrono::milliseconds> timeout) {
  {
    // Scoped so that the node is gone before the loop below moves the handles out.
    internal::WaitAllNode node(tasks, timeout);
    co_await node;
  }
  WaitResult result;
  for (AnyTask& t : tasks)
    (t.done() ? result.done : result.pending).push_back(std::move(t));
  co_return result;
}

}  // namespace aio
