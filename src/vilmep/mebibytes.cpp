#include "vilmep/mebibytes.hpp"

#include <cmath>

namespace vilmep {

std::optional<std::uint64_t> mebibytes_value(const json::Json& value, MebibytesRange range) {
  if (!value.is_number()) return std::nullopt;
  const double mb = value.get<double>();
  if (!(mb >= static_cast<double>(range.least) && mb <= static_cast<double>(range.most)) ||
      mb != std::floor(mb))
    return std::nullopt;
  return static_cast<std::uint64_t>(mb);
}

}  // namespace vilmep
