#include "vilmep/write_record/unlooked_writes.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "vilmep/write_record/loaded_first.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/project_writes.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

// The most lines a question gives the files other than those programs load first.
constexpr std::size_t kMostLines = 20;
// The most of the files programs load first that a question names.
constexpr std::size_t kMostLoadedFirst = 50;

// Where the record of writes stood at the last question answered.
std::atomic<std::uint64_t> looked_at{0};

// The first `depth` components of `path` when it has more than that many, else none.
std::optional<std::string> folder_at(std::string_view path, std::size_t depth) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < depth; ++i) {
    end = path.find('/', end);
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  }
  return std::string(path.substr(0, end - 1));
}

std::size_t components(std::string_view path) {
  std::size_t count = 1;
  for (const char c : path)
    count += c == '/' ? 1 : 0;
  return count;
}

// One line of the list: a file, or a folder and how many of the files lie in it.
struct Line {
  std::string path;
  std::size_t files = 1;
  bool folder = false;
};

// The files grouped by their folders `depth` components down (a file less deep stands alone,
// and so does a folder holding a single one of them), in path order.
std::vector<Line> grouped(const std::vector<std::string>& paths, std::size_t depth) {
  std::vector<Line> lines;
  for (const std::string& path : paths) {
    const std::optional<std::string> folder = folder_at(path, depth);
    if (folder && !lines.empty() && lines.back().path == *folder && lines.back().folder) {
      ++lines.back().files;
      continue;
    }
    if (folder && !lines.empty() && !lines.back().folder &&
        folder_at(lines.back().path, depth) == folder) {
      lines.back() = Line{.path = *folder, .files = 2, .folder = true};
      continue;
    }
    lines.push_back(Line{.path = path});
  }
  return lines;
}

std::string files_count(std::size_t count) {
  return count == 1 ? std::string("1 file") : fmt::format("{} files", count);
}

}  // namespace

UnlookedWrites unlooked_writes(const fs::path& root) {
  UnlookedWrites shown;
  // The mark first: a write between the two is shown now and again at the next question.
  shown.mark = project_writes_mark();
  const ProjectWrites written = project_writes_since(looked_at.load());
  shown.lost = written.lost;
  for (const std::string& path : written.paths) {
    std::error_code ec;
    if (fs::symlink_status(root / path, ec).type() == fs::file_type::not_found) continue;
    shown.paths.insert(path);
  }
  return shown;
}

std::string describe_unlooked_writes(const UnlookedWrites& shown) {
  if (shown.paths.empty() && !shown.lost) return "";
  // What programs load first is named one by one before anything is counted, the least deep
  // first: no number of other files buries a package.json.
  std::vector<std::string> first;
  std::vector<std::string> paths;  // the rest, in path order: the files of a folder lie together
  std::size_t deepest = 1;
  for (const std::string& path : shown.paths) {
    if (loaded_first(path)) {
      first.push_back(path);
      continue;
    }
    paths.push_back(path);
    deepest = std::max(deepest, components(path));
  }
  std::stable_sort(first.begin(), first.end(), [](const std::string& a, const std::string& b) {
    return components(a) < components(b);
  });
  const std::size_t total = first.size() + paths.size();
  std::string text = fmt::format(
      "\nThe goals of this session wrote {} not yet shown in a question; the command may load "
      "{}:",
      files_count(total), total == 1 ? "it" : "any of them");
  for (std::size_t i = 0; i < first.size() && i < kMostLoadedFirst; ++i)
    text += "\n  - " + listed_name(first[i]);
  if (first.size() > kMostLoadedFirst) {
    text += fmt::format("\n  - and {} more that programs load first",
                        files_count(first.size() - kMostLoadedFirst));
  }
  std::vector<Line> lines = grouped(paths, deepest);
  for (std::size_t depth = deepest - 1; lines.size() > kMostLines && depth >= 1; --depth)
    lines = grouped(paths, depth);
  std::size_t listed = 0;
  for (const Line& line : lines) {
    if (listed + 1 == kMostLines && lines.size() > kMostLines) break;
    ++listed;
    text += "\n  - " + (line.folder
                            ? listed_name(line.path + "/") + " (" + files_count(line.files) + ")"
                            : listed_name(line.path));
  }
  if (listed < lines.size()) {
    std::size_t rest = 0;
    for (std::size_t i = listed; i < lines.size(); ++i)
      rest += lines[i].files;
    text += rest == 1 ? std::string("\n  - and 1 more file")
                      : fmt::format("\n  - and {} more files", rest);
  }
  if (shown.lost) {
    text += fmt::format(
        "\n  - and files whose names are no longer known: more than {} writes were made since",
        kMaxKeptProjectWrites);
  }
  return text;
}

void mark_looked_at(const UnlookedWrites& shown) {
  std::uint64_t now = looked_at.load();
  while (now < shown.mark && !looked_at.compare_exchange_weak(now, shown.mark)) {
  }
}

}  // namespace vilmep
