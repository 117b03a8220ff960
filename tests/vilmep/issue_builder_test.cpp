// Removing goal directives from a goal text.
#include "vilmep/issue_builder.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

// Matching ignores case and needs no word end, so "#yolos" loses "#yolo" and keeps its "s". Only
// the ends are trimmed: the spaces around a removed directive stay, as in "Fix  it". An argument
// without its closing bracket leaves the directive in place.
TEST(StripAllDirectives, RemovesEveryDirectiveInAnyCaseAndTrimsTheEnds) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"  Plain goal text \n", "Plain goal text"},
      {"#full-auto Fix #YOLO it #no-commit", "Fix  it"},
      {"Tests #focus(src/*.py) #ignore(build/) #thinking(more) #llm-family(openai)", "Tests"},
      {"#Clarify #no-clarify #commit #build #no-build #test #no-test done", "done"},
      {"an unclosed #focus(src stays", "an unclosed #focus(src stays"},
      {"#yolos counts as #yolo", "s counts as"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_all_directives(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace vilmep
