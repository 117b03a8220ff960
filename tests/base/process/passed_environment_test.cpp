// The environment passed to code not trusted with secrets: the list of names that pass, the
// values that never do, and the caller's own choices.
#include "base/process/passed_environment.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace {

// Only the fixed list and what the caller keeps pass; a key-looking value goes even then and is
// named. The secrets under other names that a deny-list of name words let through go too.
TEST(PassedEnvironment, OnlyTheListAndWhatIsKeptPassAndNoKeyLookingValue) {
  const process::EnvironmentEntries entries = {
      {"PATH", "/usr/bin"},
      {"LC_ALL", "C.UTF-8"},
      {"GOPATH", "/home/u/go"},
      {"DB_PASS", "hunter2"},
      {"MYSQL_PWD", "hunter2"},
      {"SSHPASS", "hunter2"},
      {"GPG_PASSPHRASE", "hunter2"},
      {"GITHUB_PAT", "ghp_1"},
      {"CI_JOB_JWT", "eyJhbGciOi.eyJzdWIi.sig"},
      {"SLACK_HOOK", "https://hooks.slack.example/services/T0/B0/XXXX"},
      {"GITHUB_TOKEN", "ghp_1"},
      {"REPO", "ssh://git@github.com/o/r"},
      {"VILMEP_HOME", "/x"},
      {"NPM_TOKEN", "npm_2"},
      {"JDBC", "jdbc:mysql://db/app?user=app&password=hunter2"},
      {"AZURE", "DefaultEndpointsProtocol=https;AccountName=a;AccountKey=abc=="},
      {"SQL", "Server=db;User Id=app;Password=hunter2;"},
      {"DEPLOY_KEY",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----"},
      {"GOPROXY", "https://app:pw@proxy.example/"},
      {"CFLAGS", "-O2 -DLEVEL=3"},
      {"GOFLAGS", "-ldflags=-X main.dbPass=hunter2"},
      {"HTTPS_PROXY", "u:hunter2@proxy.example:3128"},
      // Of the locale's variables, the categories holding locale names.
      {"LANG", "sr_RS.UTF-8@latin"},
      {"LANGUAGE", "de_CH:de:en"},
      {"LC_PAPER", "es_419.UTF-8"},
      {"LC_TIME", "ghp_16C7e42F292c6912E7710c8"},
      {"LC_DEPLOY_TOKEN", "en_US"},
      {"LC_MESSAGES", ""},
  };
  const process::PassedEnvironment passed = process::allowed_environment(
      entries, {.keep = {"NPM_TOKEN", "JDBC", "AZURE", "SQL", "DEPLOY_KEY", "REPO"}});
  const process::EnvironmentEntries expected = {
      {"PATH", "/usr/bin"},          {"LC_ALL", "C.UTF-8"},
      {"GOPATH", "/home/u/go"},      {"REPO", "ssh://git@github.com/o/r"},
      {"NPM_TOKEN", "npm_2"},        {"CFLAGS", "-O2 -DLEVEL=3"},
      {"LANG", "sr_RS.UTF-8@latin"}, {"LANGUAGE", "de_CH:de:en"},
      {"LC_PAPER", "es_419.UTF-8"},  {"LC_MESSAGES", ""}};
  EXPECT_EQ(passed.entries, expected);
  EXPECT_EQ(passed.withheld,
            (std::vector<std::string>{"JDBC", "AZURE", "SQL", "DEPLOY_KEY", "GOPROXY", "GOFLAGS"}));
}

TEST(PassedEnvironment, ValuesThatLookLikeKeys) {
  const struct {
    const char* value;
    bool key;
  } cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"postgres://app:pw@db/app", true},
      {"https://TOKEN@github.com/", true},
      {"jdbc:postgresql://db/app?password=pw", true},
      {"Server=db;Pwd=pw", true},
      {"AccountKey=abc", true},
      {"https://a.blob.example/c?sv=1&sig=abc", true},
      {"client_secret = abc", true},
      {"-ldflags=-X main.dbPass=abc", true},
      {"-ldflags=-X=main.apiToken=abc -s", true},
      {"app:pw@tcp(db:3306)/app", true},
      {"u:pw@proxy.example:3128", true},
      {"ssh://git@github.com/o/r", false},
      {"/usr/local/bin:/usr/bin", false},
      {"en_US.UTF-8", false},
      {"-O2 -DNDEBUG=1", false},
      {"a=b;c=d", false},
      {"-ldflags=-X main.version=1.2.3", false},
      {"git@github.com:o/r.git", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::looks_like_key_value(c.value), c.key) << c.value;
}

TEST(PassedEnvironment, ReadsThisProcesssEnvironment) {
  vilmep::testing::ScopedEnv env;
  env.set("VILMEP_TEST_SECRET_TOKEN", "t");
  env.set("VILMEP_TEST_PLAIN", "p");
  env.set("LC_VILMEP_TEST", "en_US");
  env.set("LC_NUMERIC", "fr_FR.UTF-8");
  const process::EnvironmentEntries kept =
      process::passed_environment({.keep = {"VILMEP_TEST_PLAIN"}}).entries;
  EXPECT_NE(std::find(kept.begin(), kept.end(),
                      std::make_pair(std::string("VILMEP_TEST_PLAIN"), std::string("p"))),
            kept.end());
  EXPECT_NE(std::find(kept.begin(), kept.end(),
                      std::make_pair(std::string("LC_NUMERIC"), std::string("fr_FR.UTF-8"))),
            kept.end());
  for (const auto& [name, value] : kept) {
    EXPECT_NE(name, "VILMEP_TEST_SECRET_TOKEN");
    EXPECT_NE(name, "LC_VILMEP_TEST");  // no locale category
  }
}

// An empty or relative entry of a search path is read against the working folder: it goes.
TEST(PassedEnvironment, ASearchPathKeepsOnlyItsAbsoluteEntries) {
  const struct {
    std::string value;
    std::optional<std::string> kept;
  } cases[] = {
      {"/opt/lib", "/opt/lib"},  {"/opt/lib::/usr/lib:", "/opt/lib:/usr/lib"},
      {":/opt/lib", "/opt/lib"}, {".:src:./lib:/opt/lib", "/opt/lib"},
      {"", std::nullopt},        {"::", std::nullopt},
      {"src", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::absolute_entries(c.value), c.kept) << c.value;
}

}  // namespace
