#include "base/aio/time.hpp"

#include "base/aio/loop.hpp"

namespace aio::internal {

SleepNode::SleepNode(Duration d) : duration_(d) {}

bool SleepNode::await_suspend(std::coroutine_handle<> h) {
  if (!begin_suspend(h)) return false;
  if (duration_ <= Duration::zero()) {
    wake();
    return true;
  }
  timer_.emplace(task()->loop());
  timer_->start(duration_, [this] { wake(); });
  return true;
}

void SleepNode::on_cancel() {
  if (timer_) timer_->cancel();
  wake_cancelled();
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
  timer_.emplace(task()->loop());
  timer_->start(timeout_, [this] {
    timed_out_ = true;
    target_->cancel();
  });
  return true;
}

void DeadlineNode::await_resume() {
  check_cancelled();
  if (suspended() && take_cancel_request()) throw Cancelled{};
}

void DeadlineNode::on_cancel() {
  if (timer_) timer_->cancel();
  target_->cancel();  // keep waiting for the target to end
}

}  // namespace aio::internal
