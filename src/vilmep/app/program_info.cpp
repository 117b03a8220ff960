#include "vilmep/app/program_info.hpp"

#include "vilmep/version.hpp"

namespace vilmep {

std::string version_text() {
  return std::string("vilmep ") + kVersion;
}

}  // namespace vilmep
