// Gives a project its default ignore file: writes IGNORE_DEFAULTS and one more line feed as
// .vilmepignore in the project root when nothing exists at that path, then prints
// "\nCreated <path>" in green. An existing entry is never touched. A failure to write is a
// warning on the root logger ("Failed to create <path>: ..."), never raised.
#pragma once

namespace vilmep::config {

void ignore_seed();

}  // namespace vilmep::config
