// What the model's file tools get of the user's secrets, by each name the project holds of
// them: what a confined command reads there (git's settings rebuilt without credentials) or a
// refusal, never the file's own bytes; an edit, whose answer would tell what a file holds, is
// refused before it reads and changes nothing.
#include "vilmep/ai/tools/secret_view.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/tools/pattern_substitute.hpp"
#include "vilmep/ai/tools/view_file.hpp"

#include "tests/vilmep/ai/tools/secret_files_project.hpp"

namespace vilmep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SecretViewTest : public SecretFilesProject {};

TEST_F(SecretViewTest, TheFileToolsReadEachSecretAsCommandsDoByEveryName) {
  const std::string why_no_mounts = bind_mounts();
  for (const SecretName& name : names(why_no_mounts.empty())) {
    SCOPED_TRACE(name.path);
    const std::string viewed = ai::tools::view_file(json::Json{{"filepath", name.path}});
    for (const char* secret : kSecrets)
      EXPECT_THAT(viewed, Not(HasSubstr(secret)));
    if (name.reading == Reading::kRefused)
      EXPECT_THAT(viewed, StartsWith("Error getting file contents: " + name.path + " is "));
    for (const std::string& kept : name.shown)
      EXPECT_THAT(viewed, HasSubstr(kept));
    if (name.reading == Reading::kAsIs) continue;
    const std::string before = read_file(project() / name.path);
    const std::string edited = ai::tools::pattern_substitute(json::Json{
        {"filepath", name.path}, {"regex_pattern", "SECRET"}, {"replace_string", "SECRET"}});
    EXPECT_THAT(edited, StartsWith("An error occurred during")) << edited;
    EXPECT_EQ(read_file(project() / name.path), before);
  }
  if (!why_no_mounts.empty()) GTEST_SKIP() << why_no_mounts;
}

}  // namespace
}  // namespace vilmep::testing
