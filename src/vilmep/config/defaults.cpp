/*
 * Fills gaps in a settings object from a table of defaults, recursing where both sides hold an
 * object.
 */
#include "vilmep/config/defaults.hpp"

namespace vilmep {

json::Json apply_defaults(const json::Json& values, const json::Json& defaults) {
  if (!values.is_object() || !defaults.is_object()) return values;
  json::Json result = values;
  for (const auto& [key, fallback] : defaults.items()) {
    auto it = result.find(key);
    // Only a missing key is filled: an explicit null or a value of another type stays. {"a": {"x":
    // 1}} with defaults {"a": {"x": 0, "y": 2}} gives {"a": {"x": 1, "y": 2}}.
    if (it == result.end()) {
      result[key] = fallback;
    } else if (it->is_object() && fallback.is_object()) {
      *it = apply_defaults(*it, fallback);
    }
  }
  return result;
}

}  // namespace vilmep
