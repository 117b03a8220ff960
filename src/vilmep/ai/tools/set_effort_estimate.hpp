// The `set_effort_estimate` agent tool: the model reports its estimate of the developer hours
// the current goal needs. Nothing keeps the estimate; an estimate above
// DEV_TIME_THINKING_TRANSITION hours for a goal at the default thinking level switches the
// goal's thinking boost on (never off).
//
//   set_effort_estimate({{"dev_time", "20"}}) == "Received updated developer time estimate"
//
// Numbers may come as JSON numbers, booleans or text in Python's float() syntax; anything
// else, NaN included, is answered with USAGE_ERROR. Blocking only briefly; worker thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

inline constexpr std::string_view USAGE_ERROR =
    "ERROR: dev_time must be a number (e.g., 3 or 3.5). Call as: "
    "set_effort_estimate(dev_time=<hours>)";

// The estimate in hours, or none when `value` is not a number (null, NaN, a list, "3h").
std::optional<double> parse_dev_time(const json::Json& value);

// Whether `estimate` asks for the thinking boost: above the threshold, and the goal record's
// thinking level is DEFAULT. Throws the state accessor's error before the session exists (only
// for estimates above the threshold).
bool should_enable_boost(double estimate);

// Throws std::invalid_argument for an unknown argument name, and the state accessor's error
// when a boost is due before the session exists.
std::string set_effort_estimate(const json::Json& arguments);

// The registry entry: a synchronous tool named "set_effort_estimate".
Tool set_effort_estimate_tool();

}  // namespace vilmep::ai::tools
