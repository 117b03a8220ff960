// The URL fetch tool's memory of downloaded pages: per normalised URL, the decoded text, its
// Markdown form once made, the title, the total the notes report and whether the download was
// cut at the cap. One process-wide cache serves every worker thread running the tool.
//
//   PageCache& cache = page_cache();
//   if (std::optional<PageEntry> hit = cache.find(url)) use(*hit);    // a snapshot
//   cache.store(url, std::move(downloaded));                          // after a download
//   cache.set_markdown(url, markdown);                                // after a later conversion
//
// Bounded: at most `max_entries` pages and `max_bytes` bytes of text (the entry used least
// recently goes first; a single page larger than the byte bound stays until the next store).
// Every operation is atomic under one mutex, held only for the operation, never across a
// download or a conversion; texts are shared, immutable strings, so snapshots are cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vilmep::ai::tools {

struct PageEntry {
  std::shared_ptr<const std::string> text;      // null: absent
  std::shared_ptr<const std::string> markdown;  // null: absent (not made yet, or not HTML)
  std::string title;
  std::optional<std::int64_t> remote_total;
  bool truncated = false;
};

class PageCache {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  static constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;

  explicit PageCache(std::size_t max_entries = kMaxEntries, std::size_t max_bytes = kMaxBytes);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // A copy of the entry for `url` (which becomes the most recently used), or nullopt.
  std::optional<PageEntry> find(const std::string& url);

  // Puts in an entry for `url` unless one exists, then sets its text, title, truncation flag
  // and total from `download`, and its Markdown only when `download` carries one. Then drops
  // the least recently used entries beyond the bounds.
  void store(const std::string& url, PageEntry download);

  // Sets the Markdown of the entry for `url` (which becomes the most recently used); nothing
  // when there is none (any more).
  void set_markdown(const std::string& url, std::shared_ptr<const std::string> markdown);

  std::size_t size() const;
  std::size_t bytes() const;

 private:
  using Item = std::pair<std::string, PageEntry>;

  static std::size_t cost(const Item& item);
  void evict_locked();

  std::size_t max_entries_;
  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Item> items_;  // most recently used first
  std::unordered_map<std::string, std::list<Item>::iterator> index_;
  std::size_t bytes_ = 0;
};

// The process-wide cache of the URL fetch tool.
PageCache& page_cache();

}  // namespace vilmep::ai::tools
