#include "base/fswalk/internal/scan_pool.hpp"

#include <utility>

namespace fswalk::internal {

ScanPool::ScanPool(unsigned threads, Scan scan) : scan_(std::move(scan)) {
  if (threads <= 1) return;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { work(); });
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  threads_.clear();  // joins
}

void ScanPool::run(Node& start) {
  if (threads_.empty()) {
    pending_.push_back(&start);
    while (!pending_.empty()) {
      Node* node = pending_.back();
      pending_.pop_back();
      try {
        scan_(*node);
      } catch (...) {  // handed on unchanged, after the queue is dropped
        pending_.clear();
        throw;
      }
    }
    return;
  }
  std::unique_lock lock(mu_);
  pending_.push_back(&start);
  work_cv_.notify_one();
  idle_cv_.wait(lock, [this] { return pending_.empty() && busy_ == 0; });
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void ScanPool::schedule(Node& node) {
  if (threads_.empty()) {
    pending_.push_back(&node);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (error_) return;
    pending_.push_back(&node);
  }
  work_cv_.notify_one();
}

void ScanPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping
    Node* node = pending_.back();
    pending_.pop_back();
    ++busy_;
    lock.unlock();
    std::exception_ptr error;
    try {
      scan_(*node);
    } catch (...) {  // kept and rethrown by run(), whatever it is
      error = std::current_exception();
    }
    lock.lock();
    if (error && !error_) {
      error_ = error;
      pending_.clear();
    }
    if (--busy_ == 0 && pending_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace fswalk::internal
