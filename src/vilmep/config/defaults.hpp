// Completing a settings map with its defaults: a key the file lacks takes the default's value,
// nested maps key by key, and what the file holds wins.
//
//   json::Json config = apply_defaults(parsed, default_project_config());
#pragma once

#include "base/json/json.hpp"

namespace vilmep {

// `values` completed with every key of `defaults` it lacks (appended in the defaults' order);
// nested objects are completed key by key; present values win.
json::Json apply_defaults(const json::Json& values, const json::Json& defaults);

}  // namespace vilmep
