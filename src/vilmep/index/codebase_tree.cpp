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

#include "base/text/terminal.hpp"

#include "vilmep/index/codebase.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kRootLine = "./";
constexpr std::string_view kBranch = "├── ";
constexpr std::string_view kLastBranch = "└── ";
constexpr std::string_view kIndent = "│   ";
constexpr std::string_view kLastIndent = "    ";
// Stands for the entries below a folder at the deepest level drawn.
constexpr std::string_view kElided = "…";

// One entry of the tree. An entry with children is drawn as a folder, whatever `is_file` says;
// `is_file` marks a node at which an inserted path ends. Names are views into the drawn paths.
struct TreeNode {
  std::map<std::string_view, std::unique_ptr<TreeNode>> children;  // by name, in byte order
  bool is_file = false;

  TreeNode() = default;
  TreeNode(const TreeNode&) = delete;
  TreeNode& operator=(const TreeNode&) = delete;
  // Takes the subtree apart without recursing once per folder: paths may be thousands deep.
  ~TreeNode() {
    std::vector<std::unique_ptr<TreeNode>> pending;
    auto take_children = [&pending](TreeNode& node) {
      for (auto& entry : node.children) {
        if (entry.second) pending.push_back(std::move(entry.second));
      }
    };
    take_children(*this);
    while (!pending.empty()) {
      std::unique_ptr<TreeNode> node = std::move(pending.back());
      pending.pop_back();
      take_children(*node);
    }
  }

  [[nodiscard]] bool is_folder() const { return !children.empty(); }
};

using Child = std::pair<const std::string_view, std::unique_ptr<TreeNode>>;

// Everything the drawing passes down unchanged.
struct Drawing {
  std::vector<std::string>& lines;
  bool folders_only;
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

std::string format_child_display_name(std::string_view name, const TreeNode& node) {
  std::string display = text::quote_unprintable_name(name);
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

std::size_t count_direct_files(const TreeNode& node) {
  std::size_t count = 0;
  for (const Child& child : node.children)
    count += child.second->is_file ? 1 : 0;
  return count;
}

// One folder whose entries are being drawn: the entries (its folders alone in the folders-only
// view), the next one to draw, the lengths of the line prefix and the path at its level, and
// the depth of its entries (1 for the root's).
struct Level {
  std::vector<const Child*> entries;
  std::size_t next = 0;
  std::size_t prefix_size = 0;
  std::size_t path_size = 0;
  std::size_t depth = 1;
};

// The drawing of every entry below `root`, depth first, with an explicit stack of levels so that
// deep paths cost heap, not call stack. `prefix` and `path` grow as the walk descends and are cut
// back to a level's lengths before each of its entries.
class TreeWalk {
 public:
  explicit TreeWalk(const Drawing& drawing) : drawing_(drawing) {}

  void run(const TreeNode& root) {
    open(root, 1);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next == level.entries.size()) {
        levels_.pop_back();
        continue;
      }
      prefix_.resize(level.prefix_size);
      path_.resize(level.path_size);
      const auto& [name, child] = *level.entries[level.next++];
      const bool last = level.next == level.entries.size();
      const std::size_t depth = level.depth;
      path_ += name;
      if (child->is_folder()) path_ += '/';
      draw_entry(name, *child, last);
      prefix_ += last ? kLastIndent : kIndent;
      if (!drawing_.folders_only && !child->is_folder()) continue;
      if (depth < kTreeDepthLimit) {
        open(*child, depth + 1);
      } else {
        drawing_.lines.push_back(prefix_ + std::string(kLastBranch) + std::string(kElided));
      }
    }
  }

 private:
  // Starts drawing the entries of `node`, at `depth`; the folders-only view first gives its file
  // count.
  void open(const TreeNode& node, std::size_t depth) {
    Level level{{}, 0, prefix_.size(), path_.size(), depth};
    for (const Child& child : node.children) {
      if (!drawing_.folders_only || child.second->is_folder()) level.entries.push_back(&child);
    }
    if (drawing_.folders_only) {
      drawing_.lines.push_back(prefix_ +
                               std::string(level.entries.empty() ? kLastBranch : kBranch) +
                               format_file_count_text(count_direct_files(node)));
    }
    levels_.push_back(std::move(level));
  }

  void draw_entry(std::string_view name, const TreeNode& node, bool last) {
    std::string line =
        prefix_ + std::string(last ? kLastBranch : kBranch) + format_child_display_name(name, node);
    if (drawing_.include_summaries) {
      if (drawing_.folders_only) {
        if (const std::string* summary = find_summary(drawing_.summaries.folders, path_)) {
          line += " (" + normalize_summary_text(*summary) + ")";
        }
      } else if (node.is_file) {
        if (const std::string* summary = find_summary(drawing_.summaries.files, path_)) {
          line += ": " + normalize_summary_text(*summary);
        }
      }
    }
    drawing_.lines.push_back(std::move(line));
  }

  const Drawing& drawing_;
  std::vector<Level> levels_;
  std::string prefix_;
  std::string path_;
};

// What the drawing shows of `path`: the path itself, or, when it is deeper than the drawn
// levels, its folders down to the deepest drawn one ("a/b/" of "a/b/c/d.py" with two levels).
// Looking up summaries for this part keeps a deep chain from costing its square in prefixes.
std::string drawn_part(std::string_view path) {
  std::size_t end = 0;
  for (std::size_t depth = 0; depth < kTreeDepthLimit; ++depth) {
    end = path.find('/', end);
    if (end == std::string_view::npos) return std::string(path);
    ++end;
  }
  return std::string(path.substr(0, end));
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
    std::vector<std::string> lookup;
    lookup.reserve(unique_paths.size());
    for (std::string_view path : unique_paths)
      lookup.push_back(drawn_part(path));
    summaries = co_await load_summary_maps(std::move(lookup));
  }
  const Drawing drawing{tree_lines, options.folders_only, options.include_summaries, summaries};
  TreeWalk(drawing).run(root);
  co_return tree_lines;
}

}  // namespace vilmep
