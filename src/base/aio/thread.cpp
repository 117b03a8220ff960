/*
 * Runs queued jobs on threads started as needed, with one mutex guarding the queue, the counters
 * and the thread list.
 */
#include "base/aio/thread.hpp"

namespace aio {

WorkerPool::WorkerPool(std::size_t max_workers) : max_workers_(max_workers) {}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::submit(internal::UniqueFunction job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // Compares waiting workers with queued jobs: one idle worker and two jobs start another thread,
  // below the limit.
  if (idle_ < jobs_.size() && threads_.size() < max_workers_) {
    threads_.emplace_back([this] { work(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, nothing left
    internal::UniqueFunction job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = {};
    lock.lock();
  }
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock but joined after its release, because workers need the mutex to
    // finish. A second stop() finds no threads to join.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    t.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace aio
