// Gives a project its default configuration file: writes DEFAULT_PROJECT_CONFIG as .vilmeprc in
// the project root when nothing exists at that path (not even a dangling link), then prints
// "\nCreated <path>" in green. An existing entry is never touched. A failure to write is a
// warning on the root logger ("Failed to create <path>: ..."), never raised.
#pragma once

namespace vilmep::config {

void config_seed();

}  // namespace vilmep::config
