// Internals of the async runtime: the state shared by a task's handles (TaskCore), the node a
// task leaves at a primitive while it is suspended there (WaitNode), and an intrusive list of such
// nodes. Do not include from outside src/base/aio.
//
// Protocol of a suspension, all on the loop thread:
//   - await_suspend calls WaitNode::begin_suspend. When the task has a pending cancel request the
//     request is consumed, nothing suspends, and await_resume throws aio::Cancelled.
//   - Otherwise the node registers with its primitive and the task records it as `waiting`.
//   - The primitive completes the node with wake(): the task resumes later, from the loop. A node
//     is woken at most once; later wakes are ignored.
//   - A cancel of the task calls on_cancel() of the node it waits on. Most nodes leave their
//     primitive, wake_cancelled() and take the request over (return true); some (awaiting another
//     task, an I/O operation) pass it on and wait for their operation to finish.
//   - A request that arrives once the node is woken, before the task resumes, is not lost: the
//     await ends in aio::Cancelled all the same, and what the primitive granted passes on.
//     Requests are merged: however many arrive before the task resumes (its wait cancelled and
//     then the task cancelled again, as cancelling a parent and its child in one go does), the
//     task gets one aio::Cancelled, as asyncio delivers one CancelledError.
//   - A node destroyed while its task still records it (an await_suspend that threw after
//     begin_suspend) clears that record.
// Resumptions are always posted to the loop, never run from inside the code that wakes them.
#pragma once

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace aio {

class Loop;

namespace internal {

class TaskCore;
class WaitNode;

// The task whose coroutine runs on this thread right now, or null.
TaskCore* current_task() noexcept;

// The loop that runs on this thread right now; throws std::logic_error when there is none.
Loop& current_loop();

// Whether this thread is the one running `loop` now.
bool current_loop_is(const Loop& loop) noexcept;

// A move-only callable of no arguments (std::function needs copyable targets).
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, UniqueFunction> && std::is_invocable_v<F&>)
      UniqueFunction(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// Posts `fn` to `loop` (any thread).
void post(Loop& loop, UniqueFunction fn);

// A node in at most one IntrusiveList at a time.
struct ListHook {
  ListHook* prev = nullptr;
  ListHook* next = nullptr;
  bool linked() const noexcept { return prev != nullptr; }
};

// A doubly linked list of nodes that it does not own. T derives from ListHook.
template <class T>
class IntrusiveList {
 public:
  IntrusiveList() { head_.prev = head_.next = &head_; }
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;
  ~IntrusiveList() {
    while (!empty())
      remove(front());
  }

  bool empty() const noexcept { return head_.next == &head_; }
  T* front() const noexcept { return empty() ? nullptr : static_cast<T*>(head_.next); }
  void push_back(T* node) noexcept {
    ListHook* h = node;
    h->prev = head_.prev;
    h->next = &head_;
    head_.prev->next = h;
    head_.prev = h;
  }
  void remove(T* node) noexcept {
    ListHook* h = node;
    if (!h->linked()) return;
    h->prev->next = h->next;
    h->next->prev = h->prev;
    h->prev = h->next = nullptr;
  }
  T* pop_front() noexcept {
    T* n = front();
    if (n) remove(n);
    return n;
  }
  template <class F>
  void for_each(F&& f) const {
    for (ListHook* h = head_.next; h != &head_;) {
      ListHook* next = h->next;
      f(static_cast<T*>(h));
      h = next;
    }
  }

 private:
  ListHook head_;
};

class WaitNode : public ListHook {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode();

  // The owning task was cancelled while suspended here. True when the wait takes the request
  // over (it ends cancelled, or the request was passed on to what it waits for); false leaves the
  // request pending, to be delivered when the task resumes.
  virtual bool on_cancel() = 0;

 protected:
  // Returns false (and arranges for check_cancelled to throw) when a pending cancel request means
  // the await must not suspend. Throws std::logic_error outside a task.
  bool begin_suspend(std::coroutine_handle<> h);
  // Undoes begin_suspend when the await turns out not to suspend after all.
  void abort_suspend() noexcept;
  // Resumes the task normally, from the loop. Ignored once the node has been woken.
  void wake();
  // Resumes the task with aio::Cancelled. Ignored once the node has been woken.
  void wake_cancelled();
  // For await_resume: whether the await ends in aio::Cancelled, either because the wait ended by
  // cancellation or because a cancel request arrived after the wake (a pending request is
  // consumed either way).
  // A node that grants something (a permit, a turn) passes it on before it throws.
  bool cancel_arrived() noexcept;
  // Throws aio::Cancelled when cancel_arrived().
  void check_cancelled();
  // Whether the wait ended by wake() (not by cancellation).
  bool woken_normally() const noexcept { return woken_ && !cancelled_; }

  TaskCore* task() const noexcept { return task_; }
  bool suspended() const noexcept { return suspended_; }

 private:
  TaskCore* task_ = nullptr;
  std::coroutine_handle<> handle_;
  bool suspended_ = false;
  bool woken_ = false;
  bool cancelled_ = false;
};

// State shared by every handle of one spawned task. Lives as long as a handle or its running
// coroutine frame does.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  using Callback = std::function<void()>;
  using CallbackId = std::uint64_t;

  TaskCore(Loop& loop, std::string name);
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore();

  Loop& loop() const noexcept { return loop_; }
  const std::string& name() const noexcept { return name_; }
  bool done() const noexcept { return done_; }
  bool cancelled() const noexcept { return done_ && outcome_cancelled_; }
  std::exception_ptr error() const noexcept { return error_; }

  // Requests cancellation. False when the task is already done. A request is never lost: one
  // that is not delivered at a suspension point makes the task end cancelled when it returns.
  bool cancel();
  // Whether a cancel request waits to be delivered.
  bool cancel_requested() const noexcept { return cancel_requested_; }

  // Callbacks run from the loop once the task is done (at once-posted when it already is).
  CallbackId add_done_callback(Callback cb);
  void remove_done_callback(CallbackId id) noexcept;

  // Runtime plumbing.
  void start(std::coroutine_handle<> root);
  void resume(std::coroutine_handle<> h);
  void finish_value();
  void finish_error(std::exception_ptr e);
  void finish_cancelled();
  void destroy_frame() noexcept;

 private:
  friend class WaitNode;
  void finish();
  void run_callbacks();

  Loop& loop_;
  std::string name_;
  std::coroutine_handle<> root_;
  WaitNode* waiting_ = nullptr;
  bool cancel_requested_ = false;
  bool done_ = false;
  bool outcome_cancelled_ = false;
  std::exception_ptr error_;
  std::list<std::pair<CallbackId, Callback>> callbacks_;
  CallbackId next_callback_id_ = 1;
};

// Makes `task` the current task for the lifetime of the scope.
class CurrentTaskScope {
 public:
  explicit CurrentTaskScope(TaskCore* task) noexcept;
  ~CurrentTaskScope();
  CurrentTaskScope(const CurrentTaskScope&) = delete;
  CurrentTaskScope& operator=(const CurrentTaskScope&) = delete;

 private:
  TaskCore* saved_;
};

}  // namespace internal
}  // namespace aio
