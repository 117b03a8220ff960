#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {

std::string plain_text(const StyledText& text) {
  std::string joined;
  for (const StyledSegment& segment : text)
    joined += segment.text;
  return joined;
}

void TerminalAppInterface::print_styled(const StyledText& text) {
  print(plain_text(text));
}

}  // namespace vilmep
