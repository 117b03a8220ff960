// The command reference cut from the README.
#include "vilmep/app/readme_reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/backend_test.hpp"

namespace vilmep {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries entries_of(std::string_view document) {
  std::optional<CommandReference> ref = parse_command_reference(document);
  EXPECT_TRUE(ref) << document;
  Entries out;
  if (ref) {
    for (const auto& [k, v] : *ref)
      out.emplace_back(k, v);
  }
  return out;
}

TEST(CommandReference, SectionsAndHeadingsAreCutAsWritten) {
  struct Case {
    std::string name;
    std::string document;
    Entries entries;
  };
  const std::vector<Case> cases = {
      {"lower-case heading, entries trimmed",
       "# V\n## command reference\nintro\n### /goal\n\nStart a goal.\n  more  \n\n### /Help\nShows "
       "help.\n",
       {{"/goal", "Start a goal.\n  more"}, {"/Help", "Shows help."}}},
      {"a rule ends the section",
       "## Command Reference\n### /a\nA.\n---\n### /b\nB.\n",
       {{"/a", "A."}}},
      {"a titled level-two heading does not",
       "## Command Reference\n### /a\nA.\n## Other\ntext\n",
       {{"/a", "A.\n## Other\ntext"}}},
      {"a bare level-two heading does",
       "## Command Reference\n### /a\nA.\n## \n### /b\nB.\n",
       {{"/a", "A."}}},
      {"empty and blank entries", "## Command Reference\n### /a\n### /b\n\n\n### /c", {{"/b", ""}}},
      {"last of a repeated command wins",
       "## Command Reference\n### /a\nfirst\n### /b\nB\n### /a\nsecond\n",
       {{"/a", "second"}, {"/b", "B"}}},
      {"CR LF documents", "## Command Reference\r\n### /a\r\none\r\ntwo\r\n", {{"/a", "one\ntwo"}}},
      {"headings that are not commands stay text",
       "## Command Reference\n### /a\nA\n#### /x\n###/y\n### z\n### /w <arg>\n",
       {{"/a", "A\n#### /x\n###/y\n### z\n### /w <arg>"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(entries_of(c.document), c.entries) << c.name;
  EXPECT_FALSE(parse_command_reference("# V\n### Command Reference\n### /a\nA\n"));
  EXPECT_FALSE(parse_command_reference("## Command Reference and more\n### /a\nA\n"));
}

class ReadmeReader : public testing::BackendTest {};

TEST_F(ReadmeReader, StoresTheEntriesOrKeepsThePreviousOnes) {
  session().command_ref["/old"] = "kept";
  standin().set_readme("# V\nNo reference here.\n");
  EXPECT_TRUE(run(readme_reader()).empty());
  EXPECT_EQ(session().command_ref.at("/old"), "kept");

  standin().set_readme("## Command Reference\n### /goal\nStart a goal.\n");
  CommandReference got = run(readme_reader());
  EXPECT_EQ(got.at("/goal"), "Start a goal.");
  EXPECT_EQ(session().command_ref.size(), 1u);
  EXPECT_EQ(session().command_ref.at("/goal"), "Start a goal.");

  standin().set_readme("## Command Reference\nnothing\n");
  EXPECT_TRUE(run(readme_reader()).empty());
  EXPECT_TRUE(session().command_ref.empty());

  session().command_ref["/old"] = "kept";
  standin().script("readme", test_support::StandinReply::text(404, "Not Found"));
  EXPECT_TRUE(run(readme_reader()).empty());
  EXPECT_EQ(session().command_ref.at("/old"), "kept");
  EXPECT_THAT(log_.lines(),
              ::testing::IsSupersetOf(
                  {"WARNING Could not find '## Command Reference' section in README.",
                   "WARNING Command Reference section found, but no commands were parsed.",
                   "WARNING Failed to download README.md."}));
}

}  // namespace
}  // namespace vilmep
