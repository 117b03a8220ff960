// The folder tree text: project paths drawn as an indented tree of box-drawing lines, in a full
// view (folders and files) or a folders-only view (folders with their file counts).
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/codebase.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kRootLine = "./";
constexpr std::string_view kBranch = "├── ";
constexpr std::string_view kLastBranch = "└── ";
constexpr std::string_view kIndent = "│   ";
constexpr std::string_view kLastIndent = "    ";

// One entry of the tree. An entry with children is drawn as a folder, whatever `is_file` says;
// `is_file` marks a node at which an inserted path ends. Names are views into the drawn paths.
struct TreeNode {
  std::map<std::string_view, std::unique_ptr<TreeNode>> children;  // by name, in byte order
  bool is_file = false;

  [[nodiscard]] bool is_folder() const { return !children.empty(); }
};

using Child = std::pair<const std::string_view, std::unique_ptr<TreeNode>>;

// Everything the drawing passes down unchanged.
struct Drawing {
  std::vector<std::string>& lines;
  bool include_summaries;
  const SummaryMaps& summaries;
};

// Adds the nodes of `path` below `root`: the pieces between "/" as they are, empty ones too.
void insert_file_path(TreeNode& root, std::string_view path) {
  TreeNode* node = &root;
  for (;;) {
    const std::size_t slash = path.find('/');
    std::unique_ptr<TreeNode>& child = node->children[path.substr(0, slash)];
    if (!child) child = std::make_unique<TreeNode>();
    node = child.get();
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  node->is_file = true;
}

// Whether `name` cannot be shown as it is: it holds a code point that is not printable (a line
// break, a tab, an escape character, a format character) or bytes that are not UTF-8, or it
// starts with a quote and so could be taken for an escaped name.
bool needs_escaping(std::string_view name) {
  if (name.starts_with('\'') || name.starts_with('"')) return true;
  for (std::size_t pos = 0; pos < name.size();) {
    const text::Decoded d = text::decode_next(name, pos);
    if (!d.valid || !text::is_printable(d.cp)) return true;
    pos += d.length;
  }
  return false;
}

std::string format_child_display_name(std::string_view name, const TreeNode& node) {
  std::string display = needs_escaping(name) ? text::py_repr(name) : std::string(name);
  if (node.is_folder()) display += '/';
  return display;
}

std::string format_file_count_text(std::size_t count) {
  return count == 1 ? "1 file" : std::to_string(count) + " files";
}

std::string normalize_summary_text(std::string summary) {
  std::replace(summary.begin(), summary.end(), '\n', ' ');
  return summary;
}

// The summary of `path` in `map`, or none when it has no text.
const std::string* find_summary(const SummaryMap& map, const std::string& path) {
  const auto it = map.find(path);
  if (it == map.end() || it->second.empty()) return nullptr;
  return &it->second;
}

std::string child_prefix(std::string_view prefix, bool last) {
  return std::string(prefix) + std::string(last ? kLastIndent : kIndent);
}

void render_children(const Drawing& drawing, const TreeNode& node, std::string_view prefix,
                     bool folders_only, const std::string& current_path);

std::vector<const Child*> sorted_directory_children(const TreeNode& node) {
  std::vector<const Child*> directories;
  for (const Child& child : node.children) {
    if (child.second->is_folder()) directories.push_back(&child);
  }
  return directories;
}

std::size_t count_direct_files(const TreeNode& node) {
  std::size_t count = 0;
  for (const Child& child : node.children)
    count += child.second->is_file ? 1 : 0;
  return count;
}

void append_file_count_child(const Drawing& drawing, const TreeNode& node, std::string_view prefix,
                             const std::vector<const Child*>& directories) {
  drawing.lines.push_back(std::string(prefix) +
                          std::string(directories.empty() ? kLastBranch : kBranch) +
                          format_file_count_text(count_direct_files(node)));
}

void append_directory_children(const Drawing& drawing, std::string_view prefix,
                               const std::vector<const Child*>& directories,
                               const std::string& current_path) {
  for (std::size_t i = 0; i < directories.size(); ++i) {
    const auto& [name, child] = *directories[i];
    const bool last = i + 1 == directories.size();
    std::string path;
    if (drawing.include_summaries) path = current_path + std::string(name) + "/";
    std::string line = std::string(prefix) + std::string(last ? kLastBranch : kBranch) +
                       format_child_display_name(name, *child);
    if (drawing.include_summaries) {
      if (const std::string* summary = find_summary(drawing.summaries.folders, path)) {
        line += " (" + normalize_summary_text(*summary) + ")";
      }
    }
    drawing.lines.push_back(std::move(line));
    render_children(drawing, *child, child_prefix(prefix, last), /*folders_only=*/true, path);
  }
}

void render_children_folders_only(const Drawing& drawing, const TreeNode& node,
                                  std::string_view prefix, const std::string& current_path) {
  const std::vector<const Child*> directories = sorted_directory_children(node);
  append_file_count_child(drawing, node, prefix, directories);
  append_directory_children(drawing, prefix, directories, current_path);
}

void render_children(const Drawing& drawing, const TreeNode& node, std::string_view prefix,
                     bool folders_only, const std::string& current_path) {
  if (folders_only) return render_children_folders_only(drawing, node, prefix, current_path);
  std::size_t i = 0;
  for (const auto& [name, child] : node.children) {
    const bool last = ++i == node.children.size();
    std::string path;
    if (drawing.include_summaries) {
      path = current_path + std::string(name);
      if (child->is_folder()) path += '/';
    }
    std::string line = std::string(prefix) + std::string(last ? kLastBranch : kBranch) +
                       format_child_display_name(name, *child);
    if (drawing.include_summaries && child->is_file) {
      if (const std::string* summary = find_summary(drawing.summaries.files, path)) {
        line += ": " + normalize_summary_text(*summary);
      }
    }
    drawing.lines.push_back(std::move(line));
    render_children(drawing, *child, child_prefix(prefix, last), folders_only, path);
  }
}

}  // namespace

aio::Awaitable<std::vector<std::string>> build_tree(std::vector<std::string> paths,
                                                    TreeOptions options) {
  // The first occurrence of each path, as views into `paths`, which outlives the drawing.
  std::unordered_set<std::string_view> seen;
  std::vector<std::string_view> unique_paths;
  for (const std::string& path : paths) {
    if (seen.insert(path).second) unique_paths.push_back(path);
  }
  std::vector<std::string> tree_lines;
  if (unique_paths.empty()) co_return tree_lines;
  TreeNode root;
  for (std::string_view path : unique_paths)
    insert_file_path(root, path);
  tree_lines.emplace_back(kRootLine);
  SummaryMaps summaries;
  if (options.include_summaries) {
    std::vector<std::string> lookup(unique_paths.begin(), unique_paths.end());
    summaries = co_await load_summary_maps(std::move(lookup));
  }
  const Drawing drawing{tree_lines, options.include_summaries, summaries};
  render_children(drawing, root, "", options.folders_only, "");
  co_return tree_lines;
}

}  // namespace vilmep
