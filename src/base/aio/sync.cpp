/*
 * Implements the waiting side of the event, semaphore and lock. A waiter queues in await_suspend
 * and leaves the list when it is woken, cancelled or destroyed. A released permit goes directly to
 * the first waiter, and permits_ counts only those nobody was waiting for.
 */
#include "base/aio/sync.hpp"

#include <stdexcept>

#include "base/aio/cancel.hpp"

namespace aio {

// --- Event ---

void Event::set() {
  if (set_) return;
  set_ = true;
  while (Waiter* w = waiters_.pop_front())
    w->wake();
}

bool Event::Waiter::await_suspend(std::coroutine_handle<> h) {
  if (!begin_suspend(h)) return false;
  event_.waiters_.push_back(this);
  return true;
}

bool Event::Waiter::on_cancel() {
  event_.waiters_.remove(this);
  wake_cancelled();
  return true;
}

// --- Semaphore ---

Semaphore::Guard& Semaphore::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::exchange(o.sem_, nullptr);
  }
  return *this;
}

void Semaphore::Guard::release() noexcept {
  // Cleared before the call, so a second release of the same guard gives nothing back.
  if (sem_) std::exchange(sem_, nullptr)->release();
}

Semaphore::Waiter::~Waiter() {
  sem_.waiters_.remove(this);
}

bool Semaphore::Waiter::await_ready() noexcept {
  // A newcomer does not overtake tasks already in line.
  if (sem_.permits_ == 0 || !sem_.waiters_.empty()) return false;
  --sem_.permits_;
  granted_ = true;
  return true;
}

bool Semaphore::Waiter::await_suspend(std::coroutine_handle<> h) {
  if (!begin_suspend(h)) return false;
  sem_.waiters_.push_back(this);
  return true;
}

Semaphore::Guard Semaphore::Waiter::await_resume() {
  if (cancel_arrived()) {
    // Without this a task cancelled between its grant and its resumption would keep the permit for
    // good.
    if (std::exchange(granted_, false)) sem_.release();  // the permit passes on
    throw Cancelled{};
  }
  return Guard(&sem_);
}

bool Semaphore::Waiter::on_cancel() {
  sem_.waiters_.remove(this);
  wake_cancelled();
  return true;
}

std::optional<Semaphore::Guard> Semaphore::try_acquire() {
  if (permits_ == 0 || !waiters_.empty()) return std::nullopt;
  --permits_;
  return Guard(this);
}

void Semaphore::release() noexcept {
  if (Waiter* w = waiters_.pop_front()) {
    w->granted_ = true;  // the permit passes straight to the waiter
    w->wake();
    return;
  }
  // For a Lock the limit is 1, so a release with 1 permit free leaves it at 1.
  if (permits_ < limit_) ++permits_;
}

// --- Lock ---

void Lock::release() {
  // Checked here because Semaphore::release would silently ignore the surplus permit.
  if (!locked()) throw std::runtime_error("Lock is not acquired.");
  Semaphore::release();
}

std::size_t Semaphore::waiting() const noexcept {
  std::size_t n = 0;
  waiters_.for_each([&n](Waiter*) { ++n; });
  return n;
}

}  // namespace aio
