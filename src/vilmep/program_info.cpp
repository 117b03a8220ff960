#include "vilmep/program_info.hpp"

#include "vilmep/version.hpp"

namespace vilmep {

std::string version_text() {
  return std::string("vilmep ") + kVersion;
}

std::string help_text() {
  return "usage: vilmep [--help] [--version]\n"
         "\n"
         "vilmep is an AI coding assistant for the terminal. Start it inside a project folder and\n"
         "type a goal in plain language.\n"
         "\n"
         "options:\n"
         "  -h, --help     show this help message and exit\n"
         "  --version      show the program's version and exit\n";
}

}  // namespace vilmep
