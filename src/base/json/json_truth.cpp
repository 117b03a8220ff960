/*
 * Decides by type: numbers against zero, strings and containers by whether they are empty.
 */
#include "base/json/json.hpp"

namespace json {

bool is_truthy(const Json& j) {
  if (j.is_null()) return false;
  if (j.is_boolean()) return j.get<bool>();
  // NaN differs from zero, so it counts as true.
  if (j.is_number()) return j.get<double>() != 0.0;
  if (j.is_string()) return !j.get_ref<const std::string&>().empty();
  return !j.empty();
}

}  // namespace json
