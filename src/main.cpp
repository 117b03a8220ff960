// The `vilmep` program.
#include <cstdio>
#include <cstring>
#include <string>

#include "vilmep/program_info.hpp"
#include "vilmep/state.hpp"
#include "vilmep/terminal_app_run.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", vilmep::version_text().c_str());
      return 0;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(vilmep::help_text().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "vilmep: error: unrecognized arguments: %s\n", argv[i]);
    std::fputs("usage: vilmep [--help] [--version]\n", stderr);
    return 2;
  }
  vilmep::SessionStore store;
  vilmep::init_state(store);
  return vilmep::run_terminal_app(store);
}
