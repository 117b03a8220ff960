// The environment passed to code not trusted with secrets: the names and values that go, the
// ones that stay, and the caller's own choices.
#include "base/process/passed_environment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace {

TEST(PassedEnvironment, NamesThatLookLikeSecretsGo) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"GITHUB_TOKEN", true},
      {"AWS_SECRET_ACCESS_KEY", true},
      {"AWS_ACCESS_KEY_ID", true},
      {"OPENAI_API_KEY", true},
      {"APIKEY", true},
      {"DB_PASSWORD", true},
      {"PGPASSWORD", true},
      {"MYSQL_PASSWD", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"SSH_AUTH_SOCK", true},
      {"DBUS_SESSION_BUS_ADDRESS", true},
      {"PRIVATE_KEYS", true},
      {"npm_config_//registry.npmjs.org/:_authToken", true},
      {"session_cookie", true},
      {"GHTOKEN", true},
      {"PATH", false},
      {"HOME", false},
      {"KEYBOARD", false},
      {"MONKEY", false},
      {"XAUTHORITY", false},
      {"TOKENIZERS_PARALLELISM", false},
      {"PWD", false},
      {"LANG", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(process::looks_like_secret_name(c.name), c.secret) << c.name;
}

TEST(PassedEnvironment, SecretsAndTheCallersOwnGoUnlessKept) {
  const process::EnvironmentEntries entries = {
      {"PATH", "/usr/bin"},
      {"GITHUB_TOKEN", "ghp_1"},
      {"DATABASE_URL", "postgres://app:pw@db/app"},
      {"REPO", "ssh://git@github.com/o/r"},
      {"APP_BACKEND", "https://x"},
      {"app_debug", "1"},
      {"NPM_TOKEN", "npm_2"},
      {"KEYBOARD", "us"},
  };
  const process::EnvironmentEntries kept =
      process::without_secrets(entries, {.keep = {"NPM_TOKEN"}, .dropped_prefixes = {"APP_"}});
  const process::EnvironmentEntries expected = {{"PATH", "/usr/bin"},
                                                {"REPO", "ssh://git@github.com/o/r"},
                                                {"NPM_TOKEN", "npm_2"},
                                                {"KEYBOARD", "us"}};
  EXPECT_EQ(kept, expected);
}

TEST(PassedEnvironment, ReadsThisProcesssEnvironment) {
  vilmep::testing::ScopedEnv env;
  env.set("VILMEP_TEST_SECRET_TOKEN", "t");
  env.set("VILMEP_TEST_PLAIN", "p");
  const process::EnvironmentEntries kept = process::passed_environment({});
  EXPECT_NE(std::find(kept.begin(), kept.end(),
                      std::make_pair(std::string("VILMEP_TEST_PLAIN"), std::string("p"))),
            kept.end());
  for (const auto& [name, value] : kept)
    EXPECT_NE(name, "VILMEP_TEST_SECRET_TOKEN");
}

}  // namespace
