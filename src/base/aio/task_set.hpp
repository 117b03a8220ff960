// aio::TaskSet: the tasks one owner keeps running in the background. A task leaves the set by
// itself when it ends (completed, failed or cancelled); the owner cancels what is left when it
// shuts down, so nothing it started outlives it unnoticed.
//
//   aio::TaskSet tasks;
//   tasks.add(aio::spawn(send_event(), "analytics"));
//   ...
//   tasks.cancel_all();
//   co_await aio::wait_all(tasks.tasks(), std::chrono::seconds(1));
//
// Copies share one set. Loop-thread only.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/aio/task.hpp"

namespace aio {

class TaskSet {
 public:
  TaskSet();

  // Keeps `task` until it ends. A task that has already ended is not kept.
  void add(const AnyTask& task);

  // The tasks still running, in the order they were added.
  std::vector<AnyTask> tasks() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Requests cancellation of every task in the set; each leaves the set once it has ended.
  void cancel_all() const;

 private:
  struct State {
    std::vector<AnyTask> tasks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace aio
