// A large real-shaped tree for the listing benchmarks, made once under /tmp and reused: the
// folder and file names of /usr/include and /usr/share (files empty, links as they are), plus
// ignored folders and files (node_modules/, build/, *.log) that a walk must prune or drop, and
// a git repository whose index holds the kept files, so that git, ripgrep and our walk all
// list the same tree under the same .gitignore. A smoke run (smoke.hpp) gets a small generated
// tree of its own instead.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace bench_tree {

struct Tree {
  std::filesystem::path root;
  std::vector<std::string> ignore_lines;  // the root .gitignore, plus ".git/"
};

// Builds the tree on first use (a stamp file beside it marks it complete); later calls and
// later runs reuse it. Throws when it cannot be built.
const Tree& get();

}  // namespace bench_tree
