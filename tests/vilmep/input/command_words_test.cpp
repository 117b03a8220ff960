#include "vilmep/input/command_words.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(ParseCommand, SplitsLikeAShellWithAFallback) {
  struct Case {
    std::string line;
    std::optional<ParsedCommand> expected;
  };
  const Case cases[] = {
      {"/linting set \"npm run lint\"", ParsedCommand{"/linting", {"set", "npm run lint"}}},
      {"/goal", ParsedCommand{"/goal", {}}},
      {"/testing  set  'make test'  ", ParsedCommand{"/testing", {"set", "make test"}}},
      {"/goal it's broken", ParsedCommand{"/goal", {"it's", "broken"}, false}},
      {"/testing set \"unclosed", ParsedCommand{"/testing", {"set", "\"unclosed"}, false}},
      {"/load-goals my\\ goals.md", ParsedCommand{"/load-goals", {"my goals.md"}}},
      {"goal without slash", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_command(c.line), c.expected) << c.line;
}

}  // namespace
}  // namespace vilmep
