// aio::Queue<T>: a first-in first-out queue between tasks, bounded or not, with asyncio's meaning.
//
//   aio::Queue<Job> jobs(/*maxsize=*/100);   // 0: unbounded
//   co_await jobs.put(job);                  // waits while the queue is full
//   Job next = co_await jobs.get();          // waits while it is empty
//
// As in asyncio, a waiting getter (putter) is only woken when an item (a free slot) appears; it
// takes the item (fills the slot) when it resumes, or waits again at the end of the line when
// another task was quicker. A getter cancelled after its wake, before it resumes, takes nothing
// and wakes the next getter; a putter cancelled then enqueues nothing. Loop-thread only.
#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <utility>

#include "base/aio/awaitable.hpp"
#include "base/aio/cancel.hpp"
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

  // Takes the first item, waiting for one while the queue is empty.
  Awaitable<T> get() {
    while (empty()) {
      Turn turn(*this, getters_);
      co_await turn;
    }
    co_return get_nowait();
  }

  // Appends `item`, waiting while the queue is full.
  Awaitable<void> put(T item) {
    while (full()) {
      Turn turn(*this, putters_);
      co_await turn;
    }
    put_nowait(std::move(item));
  }

  // Takes the first item; throws QueueEmpty when there is none.
  T get_nowait() {
    if (items_.empty()) throw QueueEmpty();
    T item = std::move(items_.front());
    items_.pop_front();
    wake_next(putters_);
    return item;
  }

  // Appends `item`; throws QueueFull when the queue is full.
  void put_nowait(T item) {
    if (full()) throw QueueFull();
    items_.push_back(std::move(item));
    wake_next(getters_);
  }

 private:
  // A getter's or putter's place in line.
  class Turn final : public internal::WaitNode {
   public:
    Turn(Queue& q, internal::IntrusiveList<Turn>& line) : q_(q), line_(line) {}
    ~Turn() override { line_.remove(this); }
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) {
      if (!begin_suspend(h)) return false;
      line_.push_back(this);
      return true;
    }
    void await_resume() {
      if (!cancel_arrived()) return;
      // Woken, then cancelled: what woke this turn goes to the next in line.
      if (woken_normally() && (&line_ == &q_.getters_ ? !q_.empty() : !q_.full())) {
        q_.wake_next(line_);
      }
      throw Cancelled{};
    }
    bool on_cancel() override {
      line_.remove(this);
      wake_cancelled();
      return true;
    }
    void wake_turn() { wake(); }

   private:
    Queue& q_;
    internal::IntrusiveList<Turn>& line_;
  };

  static void wake_next(internal::IntrusiveList<Turn>& line) {
    if (Turn* t = line.pop_front()) t->wake_turn();
  }

  std::size_t maxsize_;
  std::deque<T> items_;
  internal::IntrusiveList<Turn> getters_;
  internal::IntrusiveList<Turn> putters_;
};

}  // namespace aio
