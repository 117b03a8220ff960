/*
 * Implements the sleeping and deadline waits on top of loop timers and task done-callbacks. A
 * deadline or a cancel of the waiter only requests the target's cancellation; the waiter wakes
 * when the target's done-callback runs.
 */
#include "base/aio/time.hpp"

#include "base/aio/loop.hpp"

namespace aio::internal {

SleepNode::SleepNode(Duration d) : duration_(d) {}

bool SleepNode::await_suspend(std::coroutine_handle<> h) {
  if (!begin_suspend(h)) return false;
  if (duration_ <= Duration::zero()) {
    // Still suspends after this wake, which is what makes a zero sleep yield.
    wake();
    return true;
  }
  timer_.emplace(task()->loop());
  timer_->start(duration_, [this] { wake(); });
  return true;
}

bool SleepNode::on_cancel() {
  if (timer_) timer_->cancel();
  wake_cancelled();
  return true;
}

DeadlineNode::DeadlineNode(std::shared_ptr<TaskCore> target, Duration timeout)
    : target_(std::move(target)), timeout_(timeout) {}

DeadlineNode::~DeadlineNode() {
  if (callback_) target_->remove_done_callback(*callback_);
}

bool DeadlineNode::await_suspend(std::coroutine_handle<> h) {
  if (!begin_suspend(h)) return false;
  callback_ = target_->add_done_callback([this] {
    callback_.reset();
    if (timer_) timer_->cancel();
    wake();
  });
  if (timeout_ <= Duration::zero()) {
    // Set before the cancel, so wait_for can tell a time-out from a task cancelled for another
    // reason.
    timed_out_ = true;
    target_->cancel();  // a task that has not started yet never runs
    return true;
  }
  timer_.emplace(task()->loop());
  timer_->start(timeout_, [this] {
    timed_out_ = true;
    target_->cancel();
  });
  return true;
}

void DeadlineNode::await_resume() {
  // Read into a variable first: inside the condition, a true waiter_cancelled_ would skip the call
  // and leave the request pending.
  const bool arrived = cancel_arrived();  // consumed here too: one cancel, one aio::Cancelled
  if (waiter_cancelled_ || arrived) throw Cancelled{};
}

bool DeadlineNode::on_cancel() {
  if (timer_) timer_->cancel();
  waiter_cancelled_ = true;
  target_->cancel();  // keep waiting for the target to end
  return true;
}

}  // namespace aio::internal
