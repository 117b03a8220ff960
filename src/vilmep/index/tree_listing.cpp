/*
 * Builds the code-base text for prompts in two parts: a tree of the filtered files, then, when
 * target files are given, a Markdown block for each of them. The tree part goes through filtering,
 * sorting and the tree builder; the detail part loads stored records and renders them path by
 * path. Records are JSON of uncertain shape, so members are tested before they are read as text or
 * lists, and a missing or ill-typed summary or list turns into a placeholder line instead of an
 * exception.
 */
#include "vilmep/index/tree_listing.hpp"

#include <algorithm>
#include <utility>

#include "base/text/pystr.hpp"

#include "vilmep/index/codebase.hpp"
#include "vilmep/index/digest_loader.hpp"

namespace vilmep {
namespace {

// The type test has to come first, because get_ref throws on a value that is not a string. After a
// false answer the caller may read the value as a string without another test.
bool is_blank(const json::Json& value) {
  return !value.is_string() || text::strip(value.get_ref<const std::string&>()).empty();
}

// The member as a list; absent, null or any other value count as an empty list.
json::Json list_member(const json::Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : json::Json::array();
}

void add_block(std::vector<std::string>& elements, const std::string& path,
               const json::Json& record) {
  // The members below are read with value(), which throws on anything but an object, so other
  // records stop here. An empty object is how tree_listing marks a path without a stored record.
  if (!record.is_object() || record.empty()) {
    elements.push_back("\n## " + path + "\nNo summary data available.");
    return;
  }
  elements.push_back("\n## " + path);

  const json::Json summary = record.value("summary", json::Json(""));
  if (!is_blank(summary)) {
    elements.push_back("\n**File Summary**:");
    elements.push_back(summary.get<std::string>());
  } else {
    elements.push_back("\n**File Summary**: Not provided.");
  }

  const json::Json dependencies = list_member(record, "dependencies");
  if (dependencies.empty()) {
    elements.push_back("\n**Dependencies**: None listed.");
  } else {
    elements.push_back("\n**Dependencies**:");
    // Counts the lines written, since a list such as ["", 3] is not empty and still yields none;
    // the heading then gets a placeholder.
    std::size_t kept = 0;
    for (const auto& dep : dependencies) {
      if (is_blank(dep)) continue;
      elements.push_back("  - " + dep.get<std::string>());
      ++kept;
    }
    if (kept == 0) elements.push_back("  None specified.");
  }

  const json::Json functions = list_member(record, "functions");
  if (functions.empty()) {
    elements.push_back("\n**Functions:** None listed.");
  } else {
    elements.push_back("\n**Functions:**");
    std::size_t kept = 0;
    for (const auto& fn : functions) {
      if (!fn.is_object()) continue;
      const json::Json name = fn.value("name", json::Json());
      if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
      const json::Json fn_summary = fn.value("summary", json::Json());
      const std::string shown =
          is_blank(fn_summary) ? "No summary provided." : fn_summary.get<std::string>();
      elements.push_back("  - **" + name.get<std::string>() + "**: " + shown);
      ++kept;
    }
    if (kept == 0) elements.push_back("  None listed or all unnamed.");
  }

  auto lines = record.find("num_lines");
  if (lines != record.end() && !lines->is_null()) {
    elements.push_back("\n**Num Lines**: " + json::dumps_line(*lines));
  }
  // An empty element adds one more newline when the elements are joined, which sets the next block
  // further apart.
  elements.emplace_back();
}

aio::Awaitable<std::string> build_structure_string(std::vector<std::string> file_list) {
  TreeOptions options;
  options.include_summaries = true;
  // Read before the list is moved away below. The limit itself still shows files: 5000 give the
  // full tree, 5001 folders only.
  options.folders_only = file_list.size() > MAX_FILES;
  std::vector<std::string> lines = co_await build_tree(std::move(file_list), options);
  std::string out = "# Codebase File Structure";
  for (const auto& line : lines)
    out += "\n" + line;
  co_return out;
}

std::optional<Patterns> non_empty(std::optional<std::vector<std::string>> patterns) {
  if (!patterns || patterns->empty()) return std::nullopt;
  return Patterns(patterns->begin(), patterns->end());
}

}  // namespace

std::string build_summaries_string(const json::Json& summaries_subset) {
  std::vector<std::string> paths;
  for (const auto& [path, record] : summaries_subset.items())
    paths.push_back(path);
  // Sorted here so that the order of the blocks does not depend on how the JSON object keeps its
  // keys.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> elements;
  for (const auto& path : paths)
    add_block(elements, path, summaries_subset.at(path));
  std::string joined;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += elements[i];
  }
  // The first block opens with a newline of its own, which is cut because the caller sets the
  // spacing after its heading. Without any elements nothing is found, and the erase covers zero
  // characters.
  const std::size_t first = joined.find_first_not_of('\n');
  joined.erase(0, first == std::string::npos ? joined.size() : first);
  return joined;
}

// The lists are taken by value so that the coroutine owns them while it is suspended; target_files
// is read again after the tree has been awaited.
aio::Awaitable<std::string> tree_listing(std::vector<std::string> file_list,
                                         std::optional<std::vector<std::string>> target_files,
                                         std::optional<std::vector<std::string>> focus,
                                         std::optional<std::vector<std::string>> ignore) {
  std::vector<std::string> kept =
      filter_file_patterns(file_list, non_empty(std::move(focus)), non_empty(std::move(ignore)));
  std::sort(kept.begin(), kept.end());
  std::string out = co_await build_structure_string(std::move(kept));
  if (!target_files || target_files->empty()) co_return out;

  out += "\n\n# Detailed File Summaries\n";
  json::Json records = co_await digest_loader(*target_files);
  // Keyed by path, so a target named twice ends up as a single block.
  json::Json subset = json::Json::object();
  for (const auto& path : *target_files) {
    auto it = records.find(path);
    subset[path] = it != records.end() ? *it : json::Json::object();
  }
  std::string blocks = build_summaries_string(subset);
  if (!blocks.empty()) out += "\n" + blocks;
  co_return out;
}

}  // namespace vilmep
