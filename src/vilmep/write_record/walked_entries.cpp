#include "vilmep/write_record/walked_entries.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>
#include <limits>

namespace vilmep {

// Keeps each walker's entries in its own part, so that no lock is needed.
class WalkedEntries::Sink : public WalkSink {
 public:
  explicit Sink(WalkedEntries& into) : into_(into) {}

  void entry(std::size_t walker, const std::string& path, const struct stat& status) override {
    Part& part = into_.parts_[walker];
    if (part.paths.size() + path.size() > std::numeric_limits<std::uint32_t>::max()) {
      overflowed_ = true;
      return;
    }
    part.entries.push_back({static_cast<std::uint32_t>(part.paths.size()),
                            static_cast<std::uint32_t>(path.size()), EntryIdentity::of(status)});
    part.paths += path;
  }
  void folder_read(std::size_t, const std::string&, bool) override {}

  bool overflowed() const { return overflowed_.load(); }

 private:
  WalkedEntries& into_;
  std::atomic<bool> overflowed_{false};
};

WalkedEntries WalkedEntries::take(int root_fd, const WalkOptions& options) {
  WalkedEntries found;
  Sink sink(found);
  const WalkEnd end = walk_project(root_fd, sink, options);
  found.complete_ = end.whole() && !sink.overflowed();
  for (std::size_t i = 0; i < kWalkers; ++i) {
    found.first_[i] = found.size_;
    found.size_ += found.parts_[i].entries.size();
  }
  found.overflowed_ = sink.overflowed() || end.past_max_entries;
  found.build_table();
  return found;
}

void WalkedEntries::build_table() {
  // At most half full, so that a search ends soon.
  slots_.assign(std::bit_ceil(std::max<std::size_t>(size_ * 2, 16)), 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t index = 0; index < size_; ++index) {
    std::size_t slot = std::hash<std::string_view>{}(path(index)) & mask;
    while (slots_[slot] != 0)
      slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(index + 1);
  }
}

std::optional<std::size_t> WalkedEntries::index_of(std::string_view wanted) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = std::hash<std::string_view>{}(wanted)&mask; slots_[slot] != 0;
       slot = (slot + 1) & mask) {
    const std::size_t index = slots_[slot] - 1;
    if (path(index) == wanted) return index;
  }
  return std::nullopt;
}

std::size_t WalkedEntries::part_of(std::size_t index) const {
  std::size_t part = kWalkers - 1;
  while (first_[part] > index)
    --part;
  return part;
}

std::string_view WalkedEntries::path(std::size_t index) const {
  const std::size_t part = part_of(index);
  const Stored& entry = parts_[part].entries[index - first_[part]];
  return std::string_view(parts_[part].paths).substr(entry.path_at, entry.path_size);
}

const EntryIdentity& WalkedEntries::identity(std::size_t index) const {
  const std::size_t part = part_of(index);
  return parts_[part].entries[index - first_[part]].identity;
}

}  // namespace vilmep
