// /dev-rate against a real .vilmeprc and the analytics stand-in.
#include "vilmep/command_handlers/rate_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::rate_cmd;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Wraps the plain rate_cmd call in a coroutine, since run_and_drain is given an awaitable. Both
// parameters are taken by value, so the coroutine frame owns them even if the body starts after
// the caller's temporaries are gone.
aio::Awaitable<void> call_rate_cmd(command_handlers::CommandContext context,
                                   std::vector<std::string> words) {
  rate_cmd(context, words);
  co_return;
}

class RateCmd : public BillingTest {
 protected:
  RateCmd() { sign_in(std::chrono::hours(1)); }
  std::filesystem::path rc_path() const { return dir_ / ".vilmeprc"; }
  void rate(std::vector<std::string> words) {
    run_and_drain(call_rate_cmd(session_.command_context(), std::move(words)));
  }
};

TEST_F(RateCmd, ShowsTheRateInEffect) {
  struct Case {
    const char* rc;
    const char* shown;
  };
  // A whole rate shows without decimals whether the JSON number is written 50 or 50.0; 37.5 is
  // padded to two decimals.
  for (const Case& c :
       {Case{R"({"dev_rate": 50})", "$50/h"}, Case{R"({"dev_rate": 50.0})", "$50/h"},
        Case{R"({"dev_rate": 37.5})", "$37.50/h"}}) {
    SCOPED_TRACE(c.rc);
    // No .vilmeprc is written in this test, so the shown rate can only come from the session's
    // configuration.
    get_project_state().project_config = json::parse(c.rc);  // the configuration in effect
    app_.printed.clear();
    rate({});
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{styled({{"\nDeveloper rate: ", "default"}, {c.shown, "green"}}),
                                    {"Usage: /dev-rate [rate]", "white"}}));
  }
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(RateCmd, StoresAcceptedRatesInWholeCentsAsShown) {
  struct Case {
    const char* typed;
    const char* stored;  // as written in the file
    const char* confirmed;
    const char* event;
  };
  // A third decimal of 5 does not round up in these cases: 12.345 is stored as 12.34 and 0.015 as
  // 0.01. The stored form is a JSON float, so "40" becomes 40.0 in the file and in the event,
  // while the confirmation drops the decimals.
  const std::vector<Case> cases = {
      // Confirmed in the one format the rate displays use: no decimals for a whole rate.
      {"40", "40.0", "$40/h.", R"({"dev_rate": 40.0})"},
      // Stored as shown: in whole cents, as every money value.
      {"12.345", "12.34", "$12.34/h.", R"({"dev_rate": 12.34})"},
      {"0.015", "0.01", "$0.01/h.", R"({"dev_rate": 0.01})"},
      // The number syntax of every money value.
      {"1_000", "1000.0", "$1000/h.", R"({"dev_rate": 1000.0})"},
      {"1e2", "100.0", "$100/h.", R"({"dev_rate": 100.0})"},
      {" +40 ", "40.0", "$40/h.", R"({"dev_rate": 40.0})"},
      {".5", "0.5", "$0.50/h.", R"({"dev_rate": 0.5})"},
      {"40.", "40.0", "$40/h.", R"({"dev_rate": 40.0})"},
  };
  // The key sits between two others so that each save can be checked to keep its place in the
  // file. The file is written once, so each later case replaces the rate that the one before it
  // stored.
  write_file(rc_path(), R"({"zeta": 1, "dev_rate": null, "alpha": 2})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    app_.printed.clear();
    // Events pile up over the cases, so each case counts from here and looks only at the newest
    // one.
    const std::size_t events_before = events().size();
    rate({c.typed});
    EXPECT_EQ(
        app_.printed,
        (std::vector<Printed>{{std::string("\nDeveloper rate set to ") + c.confirmed, "green"}}));
    const std::string saved = read_file(rc_path());
    // The trailing comma pins the end of the number: a stored 12.345 would not match "12.34,". It
    // is there because "alpha" follows the key.
    EXPECT_THAT(saved, HasSubstr(std::string("\"dev_rate\": ") + c.stored + ","));
    EXPECT_LT(saved.find("\"zeta\""), saved.find("\"dev_rate\""));
    EXPECT_LT(saved.find("\"dev_rate\""), saved.find("\"alpha\""));
    const std::vector<std::string> sent = events();
    // Stops the test if nothing was sent, because back() on an empty vector is undefined.
    ASSERT_EQ(sent.size(), events_before + 1);
    EXPECT_EQ(sent.back(), std::string("vm_dev_rate_update ") + c.event);
  }
}

TEST_F(RateCmd, RefusesAnythingButOneFinitePositiveDecimal) {
  const std::string invalid =
      "\nError: Invalid developer rate. Please provide a positive numeric value";
  const std::string not_positive = "\nError: Developer rate must be positive.";
  // The one wording of every money value over the limit.
  const std::string over_limit =
      "\nError: Developer rate is over the limit of $90,000,000,000,000.00.";
  struct Case {
    std::vector<std::string> words;
    std::string line;
  };
  // Words such as "inf" are no numbers here, but 1e400, too large for a double, is still reported
  // as over the limit. At the other end, 1e-320 and 0.004 are above zero yet amount to no whole
  // cent, so they count as not positive. Two words get the usage line instead of an error about
  // the rate.
  const std::vector<Case> cases = {
      {{"nan"}, invalid},
      {{"inf"}, invalid},
      {{"-Infinity"}, invalid},
      // The bounds of the money commands: at most $90,000,000,000,000, at least a cent.
      {{"1e400"}, over_limit},
      {{"1e308"}, over_limit},
      {{"12345678901234567890"}, over_limit},
      {{"1e-320"}, not_positive},
      {{"0.004"}, not_positive},
      {{"$40"}, invalid},
      {{"1,000"}, invalid},
      {{"abc"}, invalid},
      {{""}, invalid},
      {{"."}, invalid},
      {{"1e"}, invalid},
      {{"\u0664\u0660"}, invalid},
      {{"0x10"}, invalid},
      {{"0"}, not_positive},
      {{"-5"}, not_positive},
      {{"-0.0"}, not_positive},
      {{"40", "50"}, "\nUsage: /dev-rate [rate]"},
  };
  write_file(rc_path(), R"({"dev_rate": 30})");
  for (const Case& c : cases) {
    // front() needs at least one word, which every case has; the empty input is a single empty
    // word.
    SCOPED_TRACE(c.words.front());
    app_.printed.clear();
    rate(c.words);
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{c.line, "red"}}));
    // Compares the whole text rather than the parsed value, so a refusal that rewrote the file in
    // another format would fail too.
    EXPECT_EQ(read_file(rc_path()), R"({"dev_rate": 30})");
  }
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(RateCmd, AFailedSaveIsReportedAndNotRecorded) {
  // Writing a file below .vilmeprc makes that path a directory, so saving to it fails with "Is a
  // directory".
  write_file(rc_path() / "inside", "x");  // a folder in the file's place
  rate({"40"});
  // Guards the size() - 2 below, which would wrap around on an unsigned size smaller than two.
  ASSERT_GE(app_.printed.size(), 2u);
  EXPECT_EQ(
      app_.printed[app_.printed.size() - 2],
      (Printed{"\nFailed to save project configuration. " + rc_path().string() + ": Is a directory",
               "yellow"}));
  EXPECT_EQ(app_.printed.back(), (Printed{"\nError: Failed to save developer rate.", "red"}));
  EXPECT_THAT(events(), IsEmpty());
  // The refused 40 must not stay in the session's configuration either, or the session would use a
  // rate that the file does not hold.
  EXPECT_EQ((*get_project_state().project_config)["dev_rate"], nullptr);
}

}  // namespace
}  // namespace vilmep::testing
