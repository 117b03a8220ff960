// The start-up version checks and the installer test, against the stand-in's documents and a
// fake installer script.
#include "vilmep/account/update_probe.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/version.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/fake_installer.hpp"

namespace vilmep {
namespace {

using test_support::Json;
using test_support::StandinReply;
using ::testing::HasSubstr;
using testing::Printed;
using ::testing::StartsWith;

// Spelled out in full so that a change of wording fails a test; the lifecycle test below also
// compares it with the program's own constant.
constexpr const char* kEolNotice =
    "\nThis version of Vilmep has reached end-of-life and has been deactivated. Please upgrade "
    "using /upgrade to continue to use Vilmep.";
constexpr const char* kDeprecatedNotice =
    "\nThis version of Vilmep has been deprecated. Please upgrade using /upgrade.";

// Both arguments are version texts, with end-of-life first. Swapping them still compiles and would
// exchange the two thresholds.
Json lifecycle(const char* eol, const char* deprecated) {
  return Json{{"end-of-life", {{"version", eol}}}, {"deprecated", {{"version", deprecated}}}};
}

class UpdateProbeTest : public testing::BackendTest {
 protected:
  // Keeps the matching log lines in order, so a test can count one kind of line without depending
  // on what else was logged.
  std::vector<std::string> lines_starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
};

// Runs the check as version 1.2 against pairs of thresholds. A version at or below a threshold is
// caught by it, and end-of-life wins over deprecated.
TEST_F(UpdateProbeTest, TheLifecycleDocumentDecidesNoticeAndFlag) {
  struct Case {
    const char* why;
    Json document;
    std::optional<Printed> notice;
    bool eol;
  };
  // Missing parts count as zero, so 1.2 equals 1.2.0 and is caught, and it is below 1.2.1. A
  // pre-release sorts before its release: 1.2 is above 1.2.0rc1 and escapes end-of-life, but
  // equals the deprecated 1.2.0 and gets the yellow notice.
  const std::vector<Case> cases = {
      {"equal to end-of-life", lifecycle("1.2.0", "1.3"), Printed{kEolNotice, "red"}, true},
      {"below end-of-life", lifecycle("1.2.1", "1.3"), Printed{kEolNotice, "red"}, true},
      {"equal to deprecated", lifecycle("1.1", "1.2"), Printed{kDeprecatedNotice, "yellow"}, false},
      {"above both", lifecycle("1.0", "1.1.9"), std::nullopt, false},
      {"deprecated below end-of-life", lifecycle("1.3", "1.0"), Printed{kEolNotice, "red"}, true},
      {"pre-release of the end-of-life version", lifecycle("1.2.0rc1", "1.2.0"),
       Printed{kDeprecatedNotice, "yellow"}, false},
  };
  for (const Case& c : cases) {
    standin().set_version_lifecycle(c.document);
    app_.printed.clear();
    session().is_eol = !c.eol;  // the check writes the flag both ways
    run(internal::check_version_lifecycle(&session(), "1.2"));
    EXPECT_EQ(session().is_eol, c.eol) << c.why;
    // At most one notice is expected. Comparing the whole list also catches a second line, such as
    // both notices printed together.
    std::vector<Printed> expected;
    if (c.notice) expected.push_back(*c.notice);
    EXPECT_EQ(app_.printed, expected) << c.why;
  }

  app_.printed.clear();
  session().is_eol = false;
  standin().set_version_lifecycle(lifecycle("9.0", "9.1"));
  run(internal::check_version_lifecycle(nullptr, "1.2"));  // no record: notice only
  EXPECT_EQ(app_.printed, (std::vector<Printed>{{kEolNotice, "red"}}));
  EXPECT_FALSE(session().is_eol);

  // The threshold is set to the program's own version, so this stays true after every version
  // change, and equality alone must raise the flag.
  standin().set_version_lifecycle(lifecycle(kVersion, "0.0.1"));
  run(check_version_lifecycle(&session()));  // the running program's own version
  EXPECT_TRUE(session().is_eol);
  EXPECT_EQ(std::string("\n") + std::string(EOL_DEACTIVATION_MESSAGE), kEolNotice);
}

// Whatever is wrong with the document, the check logs a single warning, prints nothing and leaves
// the flag as it was.
TEST_F(UpdateProbeTest, BadLifecycleDataIsLoggedAndChangesNothing) {
  struct Case {
    std::optional<StandinReply> reply;
    std::string warning;
  };
  // The cases go from a threshold of the wrong shape, through a wrong top-level type, a numeric
  // version, text that is no version and a body that is no JSON, to an HTTP error. The last has
  // its own wording, since no document was received at all.
  const std::vector<Case> cases = {
      {StandinReply::json(200, Json{{"end-of-life", {{"version", "1.0"}}}, {"deprecated", "1.1"}}),
       "WARNING Invalid Vilmep version lifecycle data: Lifecycle thresholds must both be JSON "
       "objects."},
      {StandinReply::json(200, Json::array({1})),
       "WARNING Invalid Vilmep version lifecycle data: Lifecycle response must be a JSON object."},
      {StandinReply::json(
           200, Json{{"end-of-life", {{"version", 1}}}, {"deprecated", {{"version", "1"}}}}),
       "WARNING Invalid Vilmep version lifecycle data: Lifecycle threshold versions must both be "
       "strings."},
      {StandinReply::json(200, lifecycle("one", "1.0")),
       "WARNING Invalid Vilmep version lifecycle data: Invalid version: 'one'"},
      {StandinReply::text(200, "<html>", "text/html"),
       "WARNING Invalid Vilmep version lifecycle data: invalid JSON"},
      {StandinReply::json(404, Json{{"error", "missing"}}),
       "WARNING Unable to check Vilmep version lifecycle: "},
  };
  // Starts as true, so a failed check that fell back to "not end-of-life" would show after the
  // loop.
  session().is_eol = true;
  for (const Case& c : cases) {
    standin().script("version_lifecycle", *c.reply);
    log_.clear();
    run(internal::check_version_lifecycle(&session(), "1.0"));
    // Must stop the test on a wrong count, because the next line reads the first entry.
    ASSERT_EQ(log_.lines().size(), 1u) << c.warning;
    EXPECT_THAT(log_.lines()[0], StartsWith(c.warning));
  }
  EXPECT_TRUE(session().is_eol);
  EXPECT_TRUE(app_.printed.empty());

  // Without a known current version there is nothing to compare, so both checks stop before
  // sending a request. The requests of the loop are cleared first so that the final check covers
  // these two calls only.
  log_.clear();
  standin().clear_requests();
  run(internal::check_version_lifecycle(&session(), std::nullopt));
  run(internal::update_probe(std::nullopt));
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "DEBUG Could not determine current Vilmep version for lifecycle check.",
                "DEBUG Could not determine current Vilmep version. Skipping upgrade check."}));
  EXPECT_TRUE(standin().requests().empty());
}

// The same finding is worded in two ways: a plain request to upgrade at first, and a pointer to
// /upgrade once an installer lists the package.
TEST_F(UpdateProbeTest, ANewerReleaseIsAnnouncedWithTheWayToUpgrade) {
  standin().set_package_version("1.3.0");
  run(internal::update_probe("1.2.0"));
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nA new version of Vilmep is available: 1.3.0. Please upgrade.", "yellow"}}));

  testing::FakeInstaller installer;
  installer.set_list(0, "Package  Version\nvilmep   1.2.0\n");
  backend_.env().set("VILMEP_INSTALLER", installer.path().string());
  // The leading v is accepted when versions are compared, yet the notice shows the text unchanged.
  standin().set_package_version("v1.4");  // quoted as the index gives it
  app_.printed.clear();
  run(internal::update_probe("1.2.0"));
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {"\nA new version of Vilmep is available: v1.4. To upgrade, run /upgrade.", "yellow"}}));
  // Only the listing was asked for, so the probe announces an upgrade but does not start one.
  EXPECT_EQ(installer.calls(), std::vector<std::string>{"list"});

  app_.printed.clear();
  log_.clear();
  // 1.4 and 1.4.0 are the same version and 1.3.9 is older, so none of them is announced to a
  // program at 1.4.0. Each round must still log its result, which gives the counts of three below.
  for (const char* same_or_older : {"1.4", "1.4.0", "1.3.9"}) {
    standin().set_package_version(same_or_older);
    run(internal::update_probe("1.4.0"));
  }
  EXPECT_TRUE(app_.printed.empty());
  EXPECT_EQ(lines_starting("DEBUG vilmep is up to date.").size(), 3u);
  EXPECT_THAT(lines_starting("DEBUG Latest vilmep version on 127.0.0.1: "), ::testing::SizeIs(3));
}

// A failed update check must not disturb the user: it ends with one log line and prints nothing on
// the screen.
TEST_F(UpdateProbeTest, IndexFailuresEndTheCheckQuietly) {
  struct Case {
    // Empty stands for a server that refuses the connection, where there is no reply to script.
    std::optional<StandinReply> reply;
    std::string line;
  };
  // A missing info object or an empty version counts as information not found and is a warning. A
  // null info, a numeric version or text that does not parse is an unexpected error. The case
  // without a reply has to stay last, because it changes the index address for the rest of the
  // test.
  const std::vector<Case> cases = {
      {StandinReply::json(200, Json{{"releases", Json::object()}}),
       "WARNING Could not find version info in 127.0.0.1 response."},
      {StandinReply::json(200, Json{{"info", {{"version", ""}}}}),
       "WARNING Could not find version info in 127.0.0.1 response."},
      {StandinReply::json(200, Json{{"info", nullptr}}),
       "ERROR An unexpected error occurred while checking for updates: "},
      {StandinReply::json(200, Json{{"info", {{"version", 2}}}}),
       "ERROR An unexpected error occurred while checking for updates: "},
      {StandinReply::json(200, Json{{"info", {{"version", "latest"}}}}),
       "ERROR An unexpected error occurred while checking for updates: Invalid version: "
       "'latest'"},
      {StandinReply::json(500, Json{{"error", "down"}}),
       "WARNING HTTP error checking for updates: 500"},
      {std::nullopt, "WARNING Network error checking for updates: "},
  };
  for (const Case& c : cases) {
    log_.clear();
    if (c.reply) {
      standin().script("package_index", *c.reply);
    } else {
      backend_.env().set("VILMEP_PACKAGE_INDEX_URL", testing::refused_url());
    }
    run(internal::update_probe("1.0"));
    // Warnings and errors are counted together, so a failure reported once under each level is
    // caught too.
    EXPECT_EQ(lines_starting("WARNING").size() + lines_starting("ERROR").size(), 1u) << c.line;
    EXPECT_THAT(log_.lines().back(), StartsWith(c.line));
  }
  EXPECT_TRUE(app_.printed.empty());
}

// Managed means that the installer's list command succeeds and its output names the package.
TEST_F(UpdateProbeTest, TheInstallerManagesThePackageOnlyWhenItListsIt) {
  struct Case {
    int status;
    const char* listing;
    bool managed;
  };
  // Vilmep-Tools counts as a match, so letter case is ignored and the name need not stand alone.
  // In the third case the listing would match, but the exit status 1 overrules it.
  const Case cases[] = {
      {0, "vilmep 0.1.0\n", true},
      {0, "Vilmep-Tools 2.0\n", true},
      {1, "vilmep 0.1.0\n", false},
      {0, "other 1.0\n", false},
  };
  testing::FakeInstaller installer;
  backend_.env().set("VILMEP_INSTALLER", installer.path().string());
  for (const Case& c : cases) {
    installer.set_list(c.status, c.listing);
    EXPECT_EQ(run(installer_manages_package()), c.managed) << c.listing << " " << c.status;
  }
  // The display name is taken from the program's path, without its folders.
  EXPECT_EQ(installer_name(), "fakeinst");

  // Found through PATH by its bare name, with leading arguments of its own.
  backend_.env().set("PATH", installer.folder().string() + ":" + std::getenv("PATH"));
  // The value is split into a program and its own arguments, which go before the subcommand; the
  // installer therefore records "--user list".
  backend_.env().set("VILMEP_INSTALLER", "fakeinst --user");
  installer.set_list(0, "vilmep\n");
  EXPECT_TRUE(run(installer_manages_package()));
  EXPECT_EQ(installer.calls().back(), "--user list");

  log_.clear();
  // A program that cannot be found is an ordinary answer of false with a debug line, not an error.
  backend_.env().set("VILMEP_INSTALLER", "no-such-installer-program");
  EXPECT_FALSE(run(installer_manages_package()));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "DEBUG no-such-installer-program not found in PATH; treating as "
                              "not no-such-installer-program-managed."});

  // With no installer configured the answer is also false, and the name falls back to a general
  // phrase that still reads well in a message.
  backend_.env().unset("VILMEP_INSTALLER");
  EXPECT_FALSE(run(installer_manages_package()));
  EXPECT_EQ(installer_name(), "a package installer");
}

// In the first call 2.0 equals the end-of-life version and is below the deprecated 3.0, so both
// rules apply and red must win. In the second, 2.0 is past 1.9 but equals the deprecated version,
// which gives yellow. In the third it is above both and there is no notice.
TEST(LifecycleNotice, EndOfLifeIsTestedFirst) {
  const version::Version v = version::parse("2.0");
  EXPECT_EQ(get_lifecycle_notice(v, version::parse("2.0"), version::parse("3.0"))->style, "red");
  EXPECT_EQ(get_lifecycle_notice(v, version::parse("1.9"), version::parse("2.0"))->style, "yellow");
  EXPECT_EQ(get_lifecycle_notice(v, version::parse("1.0"), version::parse("1.5")), std::nullopt);
}

}  // namespace
}  // namespace vilmep
