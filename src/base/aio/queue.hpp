// aio::Queue<T>: a first-in first-out queue between tasks, bounded or not, with asyncio's meaning.
//
//   aio::Queue<Job> jobs(/*maxsize=*/100);   // 0: unbounded
//   co_await jobs.put(job);                  // waits while the queue is full
//   Job next = co_await jobs.get();          // waits while it is empty
//
// An item handed to a waiting getter is delivered even when that getter is cancelled before it
// resumes; a cancelled putter's item is never enqueued. Loop-thread only.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/aio/internal/core.hpp"

namespace aio {

class QueueEmpty : public std::runtime_error {
 public:
  QueueEmpty() : std::runtime_error("queue is empty") {}
};

class QueueFull : public std::runtime_error {
 public:
  QueueFull() : std::runtime_error("queue is full") {}
};

template <class T>
class Queue {
 public:
  explicit Queue(std::size_t maxsize = 0) : maxsize_(maxsize) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  bool full() const noexcept { return maxsize_ > 0 && items_.size() >= maxsize_; }
  std::size_t maxsize() const noexcept { return maxsize_; }

  class Getter final : public internal::WaitNode {
   public:
    explicit Getter(Queue& q) : q_(q) {}
    ~Getter() override { q_.getters_.remove(this); }
    bool await_ready() const noexcept { return !q_.items_.empty(); }
    bool await_suspend(std::coroutine_handle<> h) {
      if (!begin_suspend(h)) return false;
      q_.getters_.push_back(this);
      return true;
    }
    T await_resume() {
      check_cancelled();
      if (slot_) return std::move(*slot_);
      return q_.get_nowait();
    }
    void on_cancel() override {
      q_.getters_.remove(this);
      wake_cancelled();
    }

   private:
    friend class Queue;
    Queue& q_;
    std::optional<T> slot_;
  };

  class Putter final : public internal::WaitNode {
   public:
    Putter(Queue& q, T item) : q_(q), item_(std::move(item)) {}
    ~Putter() override { q_.putters_.remove(this); }
    bool await_ready() const noexcept { return !q_.full(); }
    bool await_suspend(std::coroutine_handle<> h) {
      if (!begin_suspend(h)) return false;
      q_.putters_.push_back(this);
      return true;
    }
    void await_resume() {
      check_cancelled();
      if (!admitted_) q_.put_nowait(std::move(item_));
    }
    void on_cancel() override {
      q_.putters_.remove(this);
      wake_cancelled();
    }

   private:
    friend class Queue;
    Queue& q_;
    T item_;
    bool admitted_ = false;
  };

  // Takes the first item, waiting for one while the queue is empty.
  [[nodiscard]] Getter get() { return Getter(*this); }
  // Appends `item`, waiting while the queue is full.
  [[nodiscard]] Putter put(T item) { return Putter(*this, std::move(item)); }

  // Takes the first item; throws QueueEmpty when there is none.
  T get_nowait() {
    if (items_.empty()) throw QueueEmpty();
    T item = std::move(items_.front());
    items_.pop_front();
    admit_putter();
    return item;
  }

  // Appends `item`; throws QueueFull when the queue is full.
  void put_nowait(T item) {
    if (Getter* g = getters_.pop_front()) {
      g->slot_.emplace(std::move(item));
      g->wake();
      return;
    }
    if (full()) throw QueueFull();
    items_.push_back(std::move(item));
  }

 private:
  void admit_putter() {
    if (full()) return;
    if (Putter* p = putters_.pop_front()) {
      items_.push_back(std::move(p->item_));
      p->admitted_ = true;
      p->wake();
    }
  }

  std::size_t maxsize_;
  std::deque<T> items_;
  internal::IntrusiveList<Getter> getters_;
  internal::IntrusiveList<Putter> putters_;
};

}  // namespace aio
