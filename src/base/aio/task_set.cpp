/*
 * Keeps handles of running tasks in a shared list, from which each task's done-callback erases it.
 */
#include "base/aio/task_set.hpp"

#include <algorithm>

namespace aio {

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

void TaskSet::add(const AnyTask& task) {
  if (!task.valid() || task.done()) return;
  if (std::find(state_->tasks.begin(), state_->tasks.end(), task) != state_->tasks.end()) return;
  state_->tasks.push_back(task);
  // Weak, so a running task does not keep the list alive once every TaskSet copy is gone.
  std::weak_ptr<State> weak = state_;
  task.add_done_callback([weak](const AnyTask& ended) {
    if (std::shared_ptr<State> state = weak.lock()) std::erase(state->tasks, ended);
  });
}

std::vector<AnyTask> TaskSet::tasks() const {
  return state_->tasks;
}

std::size_t TaskSet::size() const {
  return state_->tasks.size();
}

void TaskSet::cancel_all() const {
  // Iterates over a copy, so changes to the set cannot disturb the loop.
  for (const AnyTask& task : std::vector<AnyTask>(state_->tasks))
    task.cancel();
}

}  // namespace aio
