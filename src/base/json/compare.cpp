#include "base/json/compare.hpp"

#include <string_view>
#include <unordered_map>

namespace json {

bool same_value(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    // Members in the same order are compared side by side; from the first that differs on, the
    // rest of `b` is looked up by name, so the work stays linear in any order.
    auto ai = a.begin();
    auto bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
      if (ai.key() != bi.key()) break;
      if (!same_value(*ai, *bi)) return false;
    }
    if (ai == a.end()) return true;
    std::unordered_map<std::string_view, const Json*> rest;
    rest.reserve(b.size());
    for (; bi != b.end(); ++bi)
      rest.emplace(bi.key(), &*bi);
    for (; ai != a.end(); ++ai) {
      const auto found = rest.find(ai.key());
      if (found == rest.end() || !same_value(*ai, *found->second)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace json
