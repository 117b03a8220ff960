// Synchronisation between tasks on the loop: Event, Lock, Semaphore and KeyedLock, with asyncio's
// meaning. Waiters are served first come, first served; a task cancelled while waiting leaves the
// queue at once. A waiter that is cancelled after being woken, before it resumes, ends in
// aio::Cancelled all the same; a lock or permit handed to it passes on to the next waiter.
//
//   aio::Lock lock;
//   { auto held = co_await lock.acquire(); ... }   // released when `held` goes out of scope
//
// Loop-thread only. Destroying a primitive while tasks wait on it is a programming error.
#pragma once

#include <coroutine>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/aio/awaitable.hpp"
#include "base/aio/internal/core.hpp"

namespace aio {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool is_set() const noexcept { return set_; }
  // Sets the flag and wakes every waiter.
  void set();
  void clear() noexcept { set_ = false; }

  class Waiter final : public internal::WaitNode {
   public:
    explicit Waiter(Event& e) : event_(e) {}
    ~Waiter() override { event_.waiters_.remove(this); }
    bool await_ready() const noexcept { return event_.set_; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() { check_cancelled(); }
    bool on_cancel() override;

   private:
    friend class Event;
    Event& event_;
  };
  // Returns at once when the flag is set, else when set() is next called.
  [[nodiscard]] Waiter wait() { return Waiter(*this); }

 private:
  bool set_ = false;
  internal::IntrusiveList<Waiter> waiters_;
};

// A counting semaphore; Lock is a semaphore of one.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits = 1) : Semaphore(permits, kUnbounded) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Holds one permit; gives it back when destroyed.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(Semaphore* s) : sem_(s) {}
    Guard(Guard&& o) noexcept : sem_(o.sem_) { o.sem_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }
    void release() noexcept;
    bool owns() const noexcept { return sem_ != nullptr; }

   private:
    Semaphore* sem_ = nullptr;
  };

  class Waiter final : public internal::WaitNode {
   public:
    explicit Waiter(Semaphore& s) : sem_(s) {}
    ~Waiter() override;
    bool await_ready() noexcept;
    bool await_suspend(std::coroutine_handle<> h);
    Guard await_resume();
    bool on_cancel() override;

   private:
    friend class Semaphore;
    Semaphore& sem_;
    bool granted_ = false;
  };

  // Takes a permit, waiting for one when none is free.
  [[nodiscard]] Waiter acquire() { return Waiter(*this); }
  // Takes a permit when one is free without waiting.
  std::optional<Guard> try_acquire();
  // Gives a permit back (what Guard does); hands it to the first waiter when there is one. A
  // bounded semaphore already holding its limit of free permits takes nothing back.
  void release() noexcept;

  std::size_t available() const noexcept { return permits_; }
  bool locked() const noexcept { return permits_ == 0; }
  std::size_t waiting() const noexcept;

 protected:
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
  // At most `limit` permits are ever free.
  Semaphore(std::size_t permits, std::size_t limit) : permits_(permits), limit_(limit) {}

 private:
  std::size_t permits_;
  std::size_t limit_;
  internal::IntrusiveList<Waiter> waiters_;
};

// A semaphore of one that is never free twice: a release while nobody holds it throws
// std::runtime_error("Lock is not acquired."), as asyncio's does, and a guard that gives back a
// lock already released by hand gives nothing.
class Lock : public Semaphore {
 public:
  Lock() : Semaphore(1, 1) {}
  // Frees the lock, or hands it to the first waiter; throws when it is not held.
  void release();
};

// One lock per key, made on first use and dropped when nobody holds or waits for it.
template <class Key = std::string>
class KeyedLock {
  struct Entry {
    Lock lock;
    std::size_t users = 0;
  };
  using Map = std::map<Key, std::unique_ptr<Entry>>;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(KeyedLock* owner, typename Map::iterator it, Semaphore::Guard held)
        : owner_(owner), it_(it), held_(std::move(held)) {}
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), it_(o.it_), held_(std::move(o.held_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      held_.release();
      if (owner_) owner_->unref(it_);
    }

   private:
    KeyedLock* owner_ = nullptr;
    typename Map::iterator it_;
    Semaphore::Guard held_;
  };

  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Holds the lock of `key` until the guard is destroyed.
  Awaitable<Guard> acquire(Key key) {
    auto it = entries_.find(key);
    if (it == entries_.end())
      it = entries_.emplace(std::move(key), std::make_unique<Entry>()).first;
    ++it->second->users;
    Ref ref(this, it);  // drops the entry again if the wait is cancelled
    Semaphore::Guard held = co_await it->second->lock.acquire();
    ref.release();
    co_return Guard(this, it, std::move(held));
  }

  // Whether the lock of `key` is held now.
  bool locked(const Key& key) const {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second->lock.locked();
  }
  // Number of keys held or waited for.
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  class Ref {
   public:
    Ref(KeyedLock* owner, typename Map::iterator it) : owner_(owner), it_(it) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
      if (owner_) owner_->unref(it_);
    }
    void release() noexcept { owner_ = nullptr; }

   private:
    KeyedLock* owner_;
    typename Map::iterator it_;
  };

  void unref(typename Map::iterator it) {
    if (--it->second->users == 0) entries_.erase(it);
  }
  Map entries_;
};

}  // namespace aio
