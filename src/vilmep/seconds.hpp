// A span of time counted in seconds that may be fractional: a relay's time-out of 30.5 s, the
// database's back-off of 0.12 s. Whole-unit std::chrono durations convert to it implicitly:
//
//   Seconds limit = std::chrono::minutes(20);    // 1200 s
//   std::optional<Seconds> given = Seconds(30.5);
//
// Numbers of seconds read from JSON, settings or the command line become a Seconds where they
// are read; the loop's clock (aio::Duration) takes one through std::chrono::duration_cast. A
// limit with no fraction of a millisecond is better held as std::chrono::milliseconds, which the
// loop's clock takes as it is.
#pragma once

#include <chrono>

namespace vilmep {

using Seconds = std::chrono::duration<double>;

// A constant written as a number of seconds, as whole milliseconds (rounded toward zero):
//   std::chrono::milliseconds grace = seconds_to_millis(0.5);  // 500 ms
constexpr std::chrono::milliseconds seconds_to_millis(double seconds) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Seconds(seconds));
}

}  // namespace vilmep
