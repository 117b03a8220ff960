// What `vilmep --version` and `vilmep --help` print. The full command line lives with the entry
// point; these two texts are kept here so the entry and its tests share them.
#pragma once

#include <string>

namespace vilmep {

// "vilmep <version>".
std::string version_text();

// The usage text printed by --help, ending in a newline.
std::string help_text();

}  // namespace vilmep
