#include "vilmep/billing/dev_rate.hpp"

#include <cmath>

#include <fmt/format.h>

#include "vilmep/amounts.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

double get_dev_rate() {
  if (!has_state()) return DEV_RATE;
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return DEV_RATE;
  auto it = config->find("dev_rate");
  if (it == config->end() || !it->is_number()) return DEV_RATE;
  // The one rule of money values: within the bound, in whole cents, at least a cent.
  const std::optional<double> rate = amount_value(*it);
  return rate && cut_to_cents(*rate) > 0 ? cut_to_cents(*rate) : DEV_RATE;
}

std::string format_hours_to_h_m(double hours) {
  const double minutes = std::isfinite(hours) && hours > 0 ? std::round(hours * 60.0) : 0.0;
  const auto total = static_cast<long long>(minutes);
  return fmt::format("{}h {}m", total / 60, total % 60);
}

}  // namespace vilmep
