/*
 * Turns the default project table into indented JSON and leaves creating the file to the shared
 * seed_file helper.
 */
#include "vilmep/config/config_seed.hpp"

#include "base/json/json.hpp"

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/config/seed_file.hpp"
#include "vilmep/env.hpp"

namespace vilmep::config {

void config_seed() {
  internal::seed_file(PROJECT_RC_FILE, json::dumps_pretty(default_project_config()));
}

}  // namespace vilmep::config
