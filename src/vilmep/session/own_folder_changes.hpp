// What this process itself changed in the project's folders (the entries its applies and its own
// folder's set-up made, removed or replaced), so that a later look at a folder's change time can
// tell its own changes from someone else's: a folder whose change time is the one this process's
// last change left, after an unbroken run of its own changes, was changed by nobody else during
// that run, and only the names the run touched can differ.
//
//   if (change_own_folder(folder_fd, "a.txt", [&] { return ::unlinkat(folder_fd, "a.txt", 0); }))
//     ...                                                   // failed: errno says why
//   if (only_own_changes(device, inode, ctime_ns, since_ns, "b.txt")) ...
//
// Process-wide, guarded: each change is noted with the folder's change time right before and right
// after its one system call, under one lock, so that two of this process's own changes never
// overlap. Bounded: past kMostOwnNames names every run is forgotten, so that more counts as changed
// by someone else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

namespace vilmep {

inline constexpr std::size_t kMostOwnNames = 100'000;

namespace own_folder_internal {
int change_own_folder(int folder_fd, std::string_view name, int (*call)(void*), void* change);
}  // namespace own_folder_internal

// Makes the one change `change` to the folder open at `folder_fd`: a system call that makes,
// removes or renames its entry `name` (or another folder's entry into it), returning 0, or -1 with
// errno set. What it did is noted as this process's own; a call that failed notes nothing.
// Returns what `change` returned, with errno as it left it.
template <typename Change>
  requires std::is_invocable_r_v<int, Change&>
int change_own_folder(int folder_fd, std::string_view name, Change&& change) {
  using Call = std::remove_reference_t<Change>;
  return own_folder_internal::change_own_folder(
      folder_fd, name, [](void* call) -> int { return (*static_cast<Call*>(call))(); },
      const_cast<void*>(static_cast<const void*>(std::addressof(change))));
}

// Whether every change to the folder (`device`, `inode`) since the change time `since_ns` was
// this process's own, none of them to `name`, given the folder's change time now, `ctime_ns`.
bool only_own_changes(std::uint64_t device, std::uint64_t inode, std::int64_t ctime_ns,
                      std::int64_t since_ns, std::string_view name);

}  // namespace vilmep
