#include "base/aio/internal/core.hpp"

#include <stdexcept>

#include "base/aio/cancel.hpp"
#include "base/aio/loop.hpp"

namespace aio::internal {
namespace {
thread_local TaskCore* t_current_task = nullptr;
}  // namespace

TaskCore* current_task() noexcept {
  return t_current_task;
}

CurrentTaskScope::CurrentTaskScope(TaskCore* task) noexcept : saved_(t_current_task) {
  t_current_task = task;
}
CurrentTaskScope::~CurrentTaskScope() {
  t_current_task = saved_;
}

// --- WaitNode ---

WaitNode::~WaitNode() {
  if (task_ && task_->waiting_ == this) task_->waiting_ = nullptr;
}

bool WaitNode::begin_suspend(std::coroutine_handle<> h) {
  task_ = current_task();
  if (!task_) throw std::logic_error("aio: a wait was awaited outside a task");
  woken_ = false;
  if (task_->cancel_requested_) {
    task_->cancel_requested_ = false;
    cancelled_ = true;
    return false;
  }
  task_->waiting_ = this;
  handle_ = h;
  suspended_ = true;
  return true;
}

void WaitNode::abort_suspend() noexcept {
  if (task_ && task_->waiting_ == this) task_->waiting_ = nullptr;
  suspended_ = false;
}

void WaitNode::wake() {
  if (woken_) return;
  woken_ = true;
  if (task_->waiting_ == this) task_->waiting_ = nullptr;
  task_->resume(handle_);
}

void WaitNode::wake_cancelled() {
  if (woken_) return;
  cancelled_ = true;
  wake();
}

bool WaitNode::cancel_arrived() noexcept {
  // Requests made after the wake, before the task resumed, are merged into this one delivery,
  // also when the wait itself ended by cancellation: one aio::Cancelled however many came.
  const bool requested = suspended_ && task_->cancel_requested_;
  if (requested) task_->cancel_requested_ = false;
  return cancelled_ || requested;
}

void WaitNode::check_cancelled() {
  if (cancel_arrived()) throw Cancelled{};
}

// --- TaskCore ---

TaskCore::TaskCore(Loop& loop, std::string name) : loop_(loop), name_(std::move(name)) {
  loop_.tasks_.insert(this);
}

TaskCore::~TaskCore() {
  // A finished task has left the loop's set already, and its handle may outlive the loop.
  if (!done_) loop_.tasks_.erase(this);
}

bool TaskCore::cancel() {
  if (done_) return false;
  if (waiting_ && waiting_->on_cancel()) return true;
  cancel_requested_ = true;
  return true;
}

TaskCore::CallbackId TaskCore::add_done_callback(Callback cb) {
  CallbackId id = next_callback_id_++;
  callbacks_.emplace_back(id, std::move(cb));
  if (done_) {
    post(loop_, [self = shared_from_this()] { self->run_callbacks(); });
  }
  return id;
}

void TaskCore::remove_done_callback(CallbackId id) noexcept {
  callbacks_.remove_if([id](const auto& entry) { return entry.first == id; });
}

void TaskCore::run_callbacks() {
  // One at a time, so that a callback may remove a later one.
  while (!callbacks_.empty()) {
    Callback cb = std::move(callbacks_.front().second);
    callbacks_.pop_front();
    cb();
  }
}

void TaskCore::start(std::coroutine_handle<> root) {
  root_ = root;
  post(loop_, [self = shared_from_this()] {
    if (!self->root_) return;
    if (self->cancel_requested_) {
      self->destroy_frame();
      self->finish_cancelled();
      return;
    }
    CurrentTaskScope scope(self.get());
    self->root_.resume();
  });
}

void TaskCore::resume(std::coroutine_handle<> h) {
  post(loop_, [self = shared_from_this(), h] {
    if (!self->root_) return;  // the frame was torn down meanwhile
    CurrentTaskScope scope(self.get());
    h.resume();
  });
}

void TaskCore::finish_value() {
  finish();
}

void TaskCore::finish_error(std::exception_ptr e) {
  error_ = std::move(e);
  finish();
}

void TaskCore::finish_cancelled() {
  outcome_cancelled_ = true;
  finish();
}

void TaskCore::finish() {
  root_ = {};  // the root frame destroys itself as it returns
  waiting_ = nullptr;
  cancel_requested_ = false;
  done_ = true;
  loop_.tasks_.erase(this);
  if (!callbacks_.empty()) {
    post(loop_, [self = shared_from_this()] { self->run_callbacks(); });
  }
}

void TaskCore::destroy_frame() noexcept {
  if (!root_) return;
  auto root = std::exchange(root_, {});
  CurrentTaskScope scope(this);
  root.destroy();
}

}  // namespace aio::internal
