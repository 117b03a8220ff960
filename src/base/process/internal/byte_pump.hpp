// Internals of src/base/process: carrying bytes between two non-blocking sockets, a buffer of
// kPumpBufferBytes each way, for the relays of a confined child's connections.
#pragma once

#include <cstddef>
#include <string>

namespace process::internal {

inline constexpr std::size_t kPumpBufferBytes = 64 * 1024;

// Bytes on their way from one socket to the other.
struct Direction {
  std::string buffer;
  bool ended = false;  // the reading side reached its end
  bool shut = false;   // the end was passed on
};

// Reads what `from` has into `d`, as far as the buffer has room; `failed` on a read error.
void pull(int from, Direction& d, bool& failed);

// Writes what `d` holds to `to`; passes the end on once everything is written. `failed` on a
// write error.
void push(int to, Direction& d, bool& failed);

// What to wait for on one side: readable while its bytes have room, writable while bytes wait
// for it.
short wanted(const Direction& from_it, const Direction& to_it);

}  // namespace process::internal
