#include "vilmep/write_record/project_writes.hpp"

#include <deque>
#include <mutex>

#include "base/text/path.hpp"

namespace vilmep {

namespace {

struct Journal {
  std::mutex mutex;
  // The write numbered `first` is the front; the next one gets first + size().
  std::deque<std::string> paths;
  std::uint64_t first = 0;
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

}  // namespace vilmep
