// What `vilmep --version` prints. The command line (command_line.hpp) answers --version with it.
#pragma once

#include <string>

namespace vilmep {

// "vilmep <version>".
std::string version_text();

}  // namespace vilmep
