// The folder tree a walk builds, and the threads that fill it: each node is one folder, filled
// by exactly one scan, which may schedule the node's subfolders for other threads. Internal to
// fswalk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"

namespace fswalk {
class FolderFilter;
}  // namespace fswalk

namespace fswalk::internal {

struct Node {
  std::string rel;        // path from the root, ending in "/"; empty for the root
  bool via_link = false;  // the folder is a symbolic link's target, known by dev and ino
  dev_t dev = 0;
  ino_t ino = 0;
  // The parent folder, open, until this folder is opened relative to it; null when the folder
  // is opened by its path from the root instead.
  std::shared_ptr<const files::UniqueFd> parent_dir;
  // The filter of the folder's parent (for the root, the root's own); entered when the folder
  // is read.
  std::shared_ptr<const FolderFilter> filter;
  std::vector<std::string> files;              // paths, in name order
  std::vector<std::unique_ptr<Node>> folders;  // in name order
};

class ScanPool {
 public:
  using Scan = std::function<void(Node&)>;

  // With one thread every scan runs on the thread that calls run().
  ScanPool(unsigned threads, Scan scan);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  // Scans `start` and every node scheduled meanwhile; returns when all are done. When a scan
  // throws, the work not yet started is dropped and the first error is rethrown here.
  void run(Node& start);
  // Adds a node for scanning; called from inside a scan.
  void schedule(Node& node);

 private:
  void work();

  Scan scan_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::vector<Node*> pending_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::vector<std::jthread> threads_;
};

}  // namespace fswalk::internal
