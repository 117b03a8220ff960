// Names that say their value is a secret, and words that look like generated keys.
#include "base/text/secret_names.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SecretNames, NamesThatLookLikeSecrets) {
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
      // A password by its short word, or by the end of one run together.
      {"DB_PASS", true},
      {"main.dbPass", true},
      {"GPG_PASSPHRASE", true},
      {"PATH", false},
      {"HOME", false},
      {"KEYBOARD", false},
      {"MONKEY", false},
      {"XAUTHORITY", false},
      {"TOKENIZERS_PARALLELISM", false},
      {"PWD", false},
      {"LANG", false},
      {"BYPASS_PROXY", false},
      {"PASSTHROUGH", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::looks_like_secret_name(c.name), c.secret) << c.name;
}

// A whole name, not one of its words: a path segment named as a token's place.
TEST(SecretNames, WholeNamesThatNameASecret) {
  const struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"_authToken", true}, {"token", true},      {"auth", true},
      {"api-key", true},    {"passwords", true},  {"auth-service", false},
      {"simple", false},    {"tokenizer", false}, {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::is_secret_word(c.name), c.secret) << c.name;
}

TEST(SecretNames, WordsThatLookLikeGeneratedKeys) {
  const struct {
    const char* word;
    bool token;
  } cases[] = {
      {"ghp_16C7e42F292c6912E7710c838347Ae178B4a", true},
      {"Abc123XyZ987qwer", true},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"a94a8fe5ccb19ba61c4c0873d391e987982fbbd3", true},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx", true},
      {"Abc123XyZ987qwe", false},  // one character short
      {"python3-packages-2024", false},
      {"x86_64-unknown-linux-gnu", false},
      {"MyCompanyRegistry", false},
      {"2024-01-15T10-00-00Z", false},
      {"12345678901234567890", false},
      {"Abc123XyZ987qwer!", false},  // not a token's alphabet
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::looks_like_random_token(c.word), c.token) << c.word;
}

}  // namespace
