// Children-first scheduling of folder handlers: one task per folder, each waiting for the tasks
// of its child folders before it runs its handler.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"

#include "vilmep/index/folder_digest_internal.hpp"

namespace vilmep::folder_digest_internal {

namespace {

// What every task of one run_dependency_tasks call shares: the tree, the handler and the cache
// of tasks (entries are added once, in creation order, and never replaced).
struct Schedule {
  FolderChildren folder_children;
  FolderHandler handler;
  std::filesystem::path project_root;
  std::map<FolderPath, aio::Task<bool>> task_cache;
  std::vector<FolderPath> creation_order;
};

aio::Task<bool> schedule_folder_task(const std::shared_ptr<Schedule>& schedule,
                                     const FolderPath& folder);

// Waits until every task has ended. A cancel of the waiter cancels all of them, waits until
// they have ended (so that none outlives the state of the run) and passes on.
aio::Awaitable<void> wait_settled(std::vector<aio::Task<bool>> tasks) {
  std::vector<aio::AnyTask> any(tasks.begin(), tasks.end());
  bool cancelled = false;
  try {
    co_await aio::wait_all(any);
  } catch (const aio::Cancelled&) {
    cancelled = true;
  }
  if (!cancelled) co_return;
  for (const aio::Task<bool>& task : tasks)
    task.cancel();
  try {
    co_await aio::wait_all(any);
  } catch (const aio::Cancelled&) {
    // cancelled again while the tasks wind down: leave now
  }
  throw aio::Cancelled{};
}

// Rethrows the first failure (an error or a cancellation) among ended tasks, in list order.
void raise_task_errors(const std::vector<aio::Task<bool>>& tasks) {
  for (const aio::Task<bool>& task : tasks) {
    if (task.cancelled()) throw aio::Cancelled{};
    if (task.error()) std::rethrow_exception(task.error());
  }
}

// The tasks of `folders` (created when new), once every one of them has ended; rethrows the
// first failure among them in list order.
aio::Awaitable<std::vector<aio::Task<bool>>> run_folder_tasks(std::shared_ptr<Schedule> schedule,
                                                              std::vector<FolderPath> folders) {
  std::vector<aio::Task<bool>> tasks;
  for (const FolderPath& folder : folders)
    tasks.push_back(schedule_folder_task(schedule, folder));
  co_await wait_settled(tasks);
  raise_task_errors(tasks);
  co_return tasks;
}

aio::Awaitable<bool> run_folder_after_children(std::shared_ptr<Schedule> schedule,
                                               FolderPath folder) {
  std::vector<FolderPath> children;
  if (!is_symlink_folder(schedule->project_root, folder)) {
    const auto entry = schedule->folder_children.find(folder);
    if (entry != schedule->folder_children.end()) children = entry->second;
    std::sort(children.begin(), children.end());
  }
  const std::vector<aio::Task<bool>> child_tasks = co_await run_folder_tasks(schedule, children);
  FolderOutcomes child_outcomes;
  for (std::size_t i = 0; i < children.size(); ++i)
    child_outcomes.emplace_back(children[i], child_tasks[i].result());
  const bool outcome = co_await schedule->handler(folder, std::move(child_outcomes));
  co_return outcome;
}

aio::Task<bool> schedule_folder_task(const std::shared_ptr<Schedule>& schedule,
                                     const FolderPath& folder) {
  const auto found = schedule->task_cache.find(folder);
  if (found != schedule->task_cache.end()) return found->second;
  aio::Task<bool> task =
      aio::spawn(run_folder_after_children(schedule, folder), "folder " + folder.text());
  schedule->task_cache.emplace(folder, task);
  schedule->creation_order.push_back(folder);
  return task;
}

}  // namespace

aio::Awaitable<FolderOutcomes> run_dependency_tasks(std::vector<FolderPath> targets,
                                                    FolderChildren folder_children,
                                                    FolderHandler handler,
                                                    std::filesystem::path project_root) {
  auto schedule = std::make_shared<Schedule>();
  schedule->folder_children = std::move(folder_children);
  schedule->handler = std::move(handler);
  schedule->project_root = std::move(project_root);

  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  co_await run_folder_tasks(schedule, std::move(targets));

  FolderOutcomes outcomes;
  for (const FolderPath& folder : schedule->creation_order)
    outcomes.emplace_back(folder, schedule->task_cache.at(folder).result());
  co_return outcomes;
}

bool stage1_children_succeeded(const FolderOutcomes& child_results,
                               const std::set<std::string>& known_summaries) {
  return std::all_of(child_results.begin(), child_results.end(), [&](const auto& child) {
    return child.second || known_summaries.contains(format_folder_path(child.first));
  });
}

}  // namespace vilmep::folder_digest_internal
