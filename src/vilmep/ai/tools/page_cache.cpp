#include "vilmep/ai/tools/page_cache.hpp"

namespace vilmep::ai::tools {

PageCache::PageCache(std::size_t max_entries, std::size_t max_bytes)
    : max_entries_(max_entries), max_bytes_(max_bytes) {}

std::size_t PageCache::cost(const Item& item) {
  const PageEntry& e = item.second;
  return item.first.size() + e.title.size() + (e.text ? e.text->size() : 0) +
         (e.markdown ? e.markdown->size() : 0);
}

std::optional<PageEntry> PageCache::find(const std::string& url) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(url);
  if (it == index_.end()) return std::nullopt;
  items_.splice(items_.begin(), items_, it->second);
  return it->second->second;
}

void PageCache::store(const std::string& url, PageEntry download) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(url);
  if (it == index_.end()) {
    items_.emplace_front(url, PageEntry{});
    it = index_.emplace(url, items_.begin()).first;
    bytes_ += url.size();
  } else {
    items_.splice(items_.begin(), items_, it->second);
  }
  Item& item = *it->second;
  bytes_ -= cost(item);
  PageEntry& entry = item.second;
  entry.text = std::move(download.text);
  entry.title = std::move(download.title);
  entry.truncated = download.truncated;
  entry.remote_total = download.remote_total;
  if (download.markdown) entry.markdown = std::move(download.markdown);
  bytes_ += cost(item);
  evict_locked();
}

void PageCache::set_markdown(const std::string& url, std::shared_ptr<const std::string> markdown) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(url);
  if (it == index_.end()) return;
  items_.splice(items_.begin(), items_, it->second);
  Item& item = *it->second;
  bytes_ -= cost(item);
  item.second.markdown = std::move(markdown);
  bytes_ += cost(item);
  evict_locked();
}

void PageCache::evict_locked() {
  while (items_.size() > 1 && (items_.size() > max_entries_ || bytes_ > max_bytes_)) {
    bytes_ -= cost(items_.back());
    index_.erase(items_.back().first);
    items_.pop_back();
  }
}

std::size_t PageCache::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t PageCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

PageCache& page_cache() {
  static PageCache cache;
  return cache;
}

}  // namespace vilmep::ai::tools
