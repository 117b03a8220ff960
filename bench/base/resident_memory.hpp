// Resident memory of this process and of a program it runs, for benchmarks that report the memory
// a piece of work takes next to its time.
//
//   state.counters["rise_MB"] = bench::peak_resident([&] { work(); }).rise_mb;
//   state.counters["other_peak_MB"] = bench::program_peak_mb({"git", "status"});
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1 when it is not there.
long status_kb(const std::string& field);

// The resident memory of this process while `body` runs, in MB: its peak, and how far that peak
// lies above the memory the process held when `body` began. What malloc holds free is given back
// and the kernel's high-water mark reset (/proc/self/clear_refs) first; where the mark cannot be
// reset, the peak is that since the process started.
struct PeakMemory {
  double peak_mb = 0;
  double rise_mb = 0;
};
PeakMemory peak_resident(const std::function<void()>& body);

// The peak resident memory of one run of the program `argv` (looked up in PATH; its output
// dropped) as GNU time (/usr/bin/time) reports it, in MB, or -1 when it could not be measured.
double program_peak_mb(const std::vector<std::string>& argv);

}  // namespace bench
