// Which process a pid named when it was written down: the pid with the process's start time (the
// clock ticks after boot at which it started, field 22 of /proc/<pid>/stat), so that a note left
// by a process that is gone is never taken for a later process that got the same pid.
//
//   std::string mark = process::own_identity().text();            // "4711 982734"
//   std::optional<process::Identity> owner = process::Identity::parse(mark);
//   if (owner && process::is_running(*owner)) ...;                // that very process runs
//
// Linux only (/proc). Never throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace process {

struct Identity {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;

  // "<pid> <start ticks>".
  std::string text() const;
  // The identity `text` holds (white space around it allowed); none for anything else.
  static std::optional<Identity> parse(std::string_view text);

  bool operator==(const Identity&) const = default;
};

// The identity of the process with this pid now; none when no such process runs (or its
// /proc entry cannot be read).
std::optional<Identity> identity_of(pid_t pid);

// This process's identity.
Identity own_identity();

// Whether the process `identity` names runs: a process with its pid runs and started when it did.
bool is_running(const Identity& identity);

}  // namespace process
