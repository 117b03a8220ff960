// What the index's readers get of the user's secrets, by each name the project holds of them:
// the text a summary prompt is built from is what a confined command reads there, and a name it
// may not read is left out of a group's prompt; vilmep's own folder is listed by no name.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/index/file_digest_internal.hpp"
#include "vilmep/index/list_folder.hpp"
#include "vilmep/session/paths.hpp"

#include "tests/vilmep/ai/tools/secret_files_project.hpp"

namespace vilmep::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class SecretReaders : public SecretFilesProject {};

TEST_F(SecretReaders, ASummaryPromptHoldsWhatCommandsReadByEveryName) {
  const std::string why_no_mounts = bind_mounts();
  std::vector<std::string> group;
  for (const SecretName& name : names(why_no_mounts.empty())) {
    SCOPED_TRACE(name.path);
    group.push_back(name.path);
    const std::filesystem::path path = resolve_abs_path(name.path, project());
    if (name.reading == Reading::kRefused) {
      EXPECT_THROW(file_digest_internal::read_file_text(project(), path),
                   ai::tools::ProtectedPathError);
      continue;
    }
    const std::string text = file_digest_internal::read_file_text(project(), path).text;
    for (const std::string& kept : name.shown)
      EXPECT_THAT(text, HasSubstr(kept));
    for (const char* secret : kSecrets)
      EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  const std::string prompt = file_digest_internal::get_file_group_contents(group, project()).text;
  // Each name's text stands under its name, but a refused name's.
  for (const SecretName& name : names(why_no_mounts.empty())) {
    EXPECT_EQ(prompt.find(name.path + "\n```\n") != std::string::npos,
              name.reading != Reading::kRefused)
        << name.path;
  }
  for (const char* secret : kSecrets)
    EXPECT_THAT(prompt, Not(HasSubstr(secret)));
  if (!why_no_mounts.empty()) GTEST_SKIP() << why_no_mounts;
}

TEST_F(SecretReaders, VilmepsOwnFolderIsListedByNoName) {
  const std::string why_no_mounts = bind_mounts();
  std::vector<std::string> folders = {".vilmep", ".vilmep/"};
  if (why_no_mounts.empty()) folders.push_back("bound-own");
  for (const std::string& folder : folders) {
    const std::string listing = aio::run(list_folder(json::Json{{"folder_path", folder}}));
    EXPECT_THAT(listing, StartsWith("Error: " + folder + " is ")) << listing;
    EXPECT_THAT(listing, Not(HasSubstr("mcp.json")));
  }
  if (!why_no_mounts.empty()) GTEST_SKIP() << why_no_mounts;
}

}  // namespace
}  // namespace vilmep::testing
