#include "vilmep/write_record/project_writes.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "base/text/path.hpp"

namespace vilmep {

namespace {

struct Journal {
  std::mutex mutex;
  // The write numbered `first` is the front; the next one gets first + size().
  std::deque<std::string> paths;
  std::uint64_t first = 0;
  std::shared_ptr<const BeforeProjectWrites> hook;
};

Journal& journal() {
  static Journal* const kept = new Journal();
  return *kept;
}

}  // namespace

std::uint64_t project_writes_mark() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  return j.first + j.paths.size();
}

void note_project_writes(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  for (const std::string& path : paths) {
    j.paths.push_back(text::normpath(path));
    if (j.paths.size() > kMaxKeptProjectWrites) {
      j.paths.pop_front();
      ++j.first;
    }
  }
}

ProjectWrites project_writes_since(std::uint64_t mark) {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  ProjectWrites since;
  since.lost = mark < j.first;
  const std::uint64_t from = since.lost ? 0 : mark - j.first;
  for (std::uint64_t at = from; at < j.paths.size(); ++at)
    since.paths.insert(j.paths[at]);
  return since;
}

BeforeProjectWritesHook::BeforeProjectWritesHook(BeforeProjectWrites hook)
    : hook_(std::make_shared<const BeforeProjectWrites>(std::move(hook))) {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  j.hook = hook_;
}

BeforeProjectWritesHook::~BeforeProjectWritesHook() {
  Journal& j = journal();
  std::lock_guard<std::mutex> lock(j.mutex);
  if (j.hook == hook_) j.hook.reset();
}

void before_project_writes(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::shared_ptr<const BeforeProjectWrites> hook;
  {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    hook = j.hook;
  }
  if (!hook) return;
  std::vector<std::string> normal;
  normal.reserve(paths.size());
  for (const std::string& path : paths)
    normal.push_back(text::normpath(path));
  if (std::string why = (*hook)(normal); !why.empty()) throw ProjectWriteRefused(why);
}

}  // namespace vilmep
