#include "vilmep/config/ignore_seed.hpp"

#include <string>

#include "vilmep/config/ignore_defaults.hpp"
#include "vilmep/config/seed_file.hpp"
#include "vilmep/env.hpp"

namespace vilmep::config {

void ignore_seed() {
  internal::seed_file(PROJECT_IGNORE_FILE, std::string(IGNORE_DEFAULTS) + "\n");
}

}  // namespace vilmep::config
