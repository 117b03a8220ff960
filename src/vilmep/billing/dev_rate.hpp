// The developer's hourly rate the usage report values saved time at, and hours as the report
// shows them.
//
//   cout("  Developer time: " + format_hours_to_h_m(usage.total_dev_time));
//   const double rate = get_dev_rate();
#pragma once

#include <string>

namespace vilmep {

// The project configuration's "dev_rate" cut to whole cents when it is a number within the
// money limit and at least a cent (loading the configuration named any other), else DEV_RATE.
double get_dev_rate();

// The hours as "<h>h <m>m" ("1h 30m"), rounded to whole minutes; negative values give "0h 0m".
std::string format_hours_to_h_m(double hours);

}  // namespace vilmep
