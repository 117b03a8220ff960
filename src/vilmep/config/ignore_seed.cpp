/*
 * Passes the default ignore patterns to the shared seed_file helper, which creates the project's
 * ignore file.
 */
#include "vilmep/config/ignore_seed.hpp"

#include <string>

#include <fmt/format.h>

#include "vilmep/config/ignore_defaults.hpp"
#include "vilmep/config/seed_file.hpp"
#include "vilmep/env.hpp"

namespace vilmep::config {

void ignore_seed() {
  internal::seed_file(PROJECT_IGNORE_FILE, fmt::format("{}\n", IGNORE_DEFAULTS));
}

}  // namespace vilmep::config
