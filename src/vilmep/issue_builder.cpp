#include "vilmep/issue_builder.hpp"

#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"

namespace vilmep {

std::string strip_all_directives(std::string_view text,
                                 std::span<const GoalDirectivePattern> directives) {
  std::string result(text);
  for (const GoalDirectivePattern& directive : directives) {
    result =
        text::strip(text::Regex(directive.regex, text::Regex::kCaseless).replace_all(result, ""));
  }
  return result;
}

}  // namespace vilmep
