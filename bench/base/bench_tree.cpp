#include "bench_tree.hpp"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/gitignore/gitignore.hpp"

#include "smoke.hpp"

namespace bench_tree {

namespace fs = std::filesystem;

namespace {

// Changing what the tree holds: bump this so that old trees are rebuilt.
constexpr const char* kVersion = "vilmep bench tree 2";
constexpr const char* kGitignore =
    "node_modules/\n"
    "build/\n"
    "*.log\n"
    "!keep.log\n"
    "__pycache__/\n"
    "*.pyc\n";

// How much the tree holds: the full size, or the small one of a smoke run.
struct Size {
  bool mirror;  // the names of /usr/include and /usr/share
  std::size_t minimum_files;
  int packages;       // node_modules/pkg<n>, 50 files each
  int build_folders;  // build/obj<n>, 100 files each
  int log_days;       // logs/day<n>, 20 logs and a keep.log each
};
constexpr Size kFull{true, 50000, 200, 20, 50};
constexpr Size kSmoke{false, 500, 4, 2, 2};

void touch(const fs::path& path) {
  std::ofstream(path, std::ios::binary).flush();
}

// Copies the shape of `from` into `to`: folders, empty files under the same names, links as
// they are. Answers the number of files made.
std::size_t mirror(const fs::path& from, const fs::path& to) {
  std::size_t files = 0;
  fs::create_directories(to);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) continue;
    const fs::path target = to / fs::relative(it->path(), from);
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      fs::create_symlink(fs::read_symlink(it->path(), ec), target, ec);
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
    } else if (fs::is_regular_file(st)) {
      touch(target);
      ++files;
    }
  }
  return files;
}

// Folders and files the ignore rules must keep out, and a few that the negation keeps.
void add_ignored(const fs::path& root, const Size& size) {
  for (int pkg = 0; pkg < size.packages; ++pkg) {
    const fs::path dir = root / "web" / "node_modules" / fmt::format("pkg{}", pkg) / "lib";
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f)
      touch(dir / fmt::format("m{}.js", f));
  }
  for (int d = 0; d < size.build_folders; ++d) {
    const fs::path dir = root / "build" / fmt::format("obj{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f)
      touch(dir / fmt::format("o{}.o", f));
  }
  for (int d = 0; d < size.log_days; ++d) {
    const fs::path dir = root / "logs" / fmt::format("day{}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 20; ++f)
      touch(dir / fmt::format("run{}.log", f));
    touch(dir / "keep.log");
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

Tree build(const fs::path& root, const Size& size) {
  const fs::path stamp = root.string() + ".ready";
  Tree tree{root, gitignore::split_lines(kGitignore)};
  tree.ignore_lines.push_back(".git/");
  std::ifstream in(stamp);
  std::string seen;
  if (std::getline(in, seen) && seen == kVersion) return tree;

  std::cerr << "making the benchmark tree at " << root << " (once)...\n";
  fs::remove_all(root);
  fs::remove(stamp);
  std::size_t files = 0;
  if (size.mirror) {
    files += mirror("/usr/include", root / "include");
    files += mirror("/usr/share", root / "share");
  }
  for (std::size_t n = 0; files < size.minimum_files; ++n, ++files) {
    const fs::path dir = root / "src" / fmt::format("mod{}", n / 100);
    fs::create_directories(dir);
    touch(dir / fmt::format("f{}.c", n % 100));
  }
  // Links that stay inside the tree, to a file and to a folder, as projects have them.
  fs::create_directories(root / "links" / "target");
  touch(root / "links" / "target" / "f.c");
  fs::create_symlink("target/f.c", root / "links" / "file.c");
  fs::create_directory_symlink("target", root / "links" / "folder");
  add_ignored(root, size);
  std::ofstream(root / ".gitignore", std::ios::binary) << kGitignore;
  run("cd '" + root.string() + "' && git init -q && git add -A >/dev/null 2>&1");
  std::ofstream(stamp) << kVersion << '\n';
  return tree;
}

}  // namespace

const Tree& get() {
  static const Tree tree = bench::smoke()
                               ? build(bench::private_folder("vilmep-bench-tree") / "tree", kSmoke)
                               : build(fs::temp_directory_path() / "vilmep-bench-tree", kFull);
  return tree;
}

}  // namespace bench_tree
