// download_readme fetches the published README, or answers nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/app/readme_reader.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep {
namespace {

using test_support::Json;
using test_support::StandinReply;
using ::testing::StartsWith;

class DownloadReadme : public testing::BackendTest {};

TEST_F(DownloadReadme, AnswersTheTextOrNothing) {
  standin().set_readme("# Vilmep\n\n## Command Reference\n### /goal\nStart a goal.\n");
  EXPECT_EQ(run(download_readme()), "# Vilmep\n\n## Command Reference\n### /goal\nStart a goal.\n");

  standin().script("readme", StandinReply::text(404, "Not Found"));
  EXPECT_EQ(run(download_readme()), std::nullopt);
  backend_.env().set("VILMEP_README_URL", testing::refused_url());
  EXPECT_EQ(run(download_readme()), std::nullopt);
  backend_.env().set("VILMEP_README_URL", "http://example.com/README.md");  // not https
  EXPECT_EQ(run(download_readme()), std::nullopt);

  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines)
    EXPECT_THAT(line, StartsWith("WARNING Could not download the README: "));
  EXPECT_EQ(standin().requests_for("readme").size(), 2u);
}

}  // namespace
}  // namespace vilmep
