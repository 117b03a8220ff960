/*
 * Checks how the service settings are put together from built-in defaults and environment
 * variables, and which addresses are accepted. The settings are read afresh on each call, so a
 * test changes a variable through ScopedEnv and simply asks again. Some values are derived from
 * others: the functions address is made from region and project unless it is set itself. Addresses
 * taken from the environment must pass the https rule, and a bad one is reported when it is read.
 */
#include "vilmep/account/firebase_settings.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using testing::ScopedEnv;

TEST(FirebaseSettings, RecordKeysInOrderWithTheirDefaults) {
  ScopedEnv env;
  // Values inherited from the shell that runs the tests would hide the defaults, so the variables
  // are removed before anything is read.
  for (const char* name :
       {"VILMEP_FIREBASE_API_KEY", "VILMEP_FIREBASE_PROJECT_ID", "VILMEP_FIREBASE_REGION",
        "VILMEP_FUNCTIONS_BASE_URL", "VILMEP_ENCRYPTED_AUTH_KEY", "VILMEP_GP_FERNET_KEY"}) {
    env.unset(name);
  }
  const json::Json record = firebase_settings();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string());
  }
  // The order of the keys is part of the check, so the record must be a JSON object that keeps
  // insertion order. A sorted one would begin with apiKey, appId.
  EXPECT_EQ(keys, (std::vector<std::string>{"apiKey", "authDomain", "projectId", "storageBucket",
                                            "messagingSenderId", "appId", "measurementId"}));
  EXPECT_EQ(record["apiKey"], "Kx4Ub6Mf2Sa0Aw2Eh3Eq5Wd9Rb4Fg8Er3Wj6AqG");
  EXPECT_EQ(firebase_project_id().size(), 12u);
  EXPECT_EQ(firebase_messaging_sender_id().size(), 12u);
  // The app id contains the sender id, so the two defaults have to be changed together.
  EXPECT_TRUE(firebase_app_id().starts_with("1:" + firebase_messaging_sender_id() + ":web:"));
  EXPECT_EQ(firebase_region(), "us-central1");
  EXPECT_EQ(functions_base_url(),
            "https://us-central1-" + firebase_project_id() + ".cloudfunctions.net");
  EXPECT_EQ(encrypted_auth_key().size(), 248u);
  EXPECT_EQ(sealed_box_server_public_key_b64(), "Hk3+Vn8qLw2Zr6Tb/Yc9Mx4Pd7Gs1Jf5Ka0Ue3Wo8iE=");
  EXPECT_EQ(gp_fernet_key(), "Qv7Lm2Xp9Rt4Wk8Nz3Hc6Jd1Fg5Sb0Ya2Ue7Io4Pq98=");
  EXPECT_EQ(ga_measurement_id().size(), 12u);
  // Two separate measurement ids exist side by side. This keeps one from being replaced by the
  // other.
  EXPECT_NE(ga_measurement_id(), firebase_measurement_id());
}

TEST(FirebaseSettings, EnvironmentOverridesEachValue) {
  ScopedEnv env;
  // A variable set to empty text counts as set. The key below must come out as "" and must not
  // fall back to the default.
  env.set("VILMEP_FIREBASE_API_KEY", "");
  env.set("VILMEP_FIREBASE_PROJECT_ID", "test-proj");
  env.set("VILMEP_FIREBASE_REGION", "europe-west1");
  // An explicit base address would win over the derived one, so it has to be absent for the region
  // and project set above to show up in the result.
  env.unset("VILMEP_FUNCTIONS_BASE_URL");
  env.set("VILMEP_GP_FERNET_KEY", "k");
  EXPECT_EQ(firebase_settings()["apiKey"], "");
  EXPECT_EQ(firebase_settings()["projectId"], "test-proj");
  EXPECT_EQ(functions_base_url(), "https://europe-west1-test-proj.cloudfunctions.net");
  EXPECT_EQ(gp_fernet_key(), "k");
  // The slash at the end is dropped, so that a function path starting with a slash can be appended
  // without doubling it.
  env.set("VILMEP_FUNCTIONS_BASE_URL", "http://127.0.0.1:8765/");
  EXPECT_EQ(functions_base_url(), "http://127.0.0.1:8765");
  env.set("VILMEP_FIRESTORE_URL", "http://[::1]:9000");
  EXPECT_EQ(firestore_url(), "http://[::1]:9000");
}

TEST(FirebaseSettings, PlainHttpOnlyForLoopbackHosts) {
  for (std::string_view ok : {"https://example.com", "https://example.com:8443/x",
                              "http://localhost:3000", "http://127.0.0.2", "http://[::1]"}) {
    EXPECT_TRUE(is_allowed_service_url(ok)) << ok;
  }
  for (std::string_view bad :
       {"http://example.com", "http://10.0.0.1", "ftp://localhost", "https://", "localhost:80",
        "https://host:99999", "http://localhost.example.com"}) {
    EXPECT_FALSE(is_allowed_service_url(bad)) << bad;
  }
  ScopedEnv env;
  env.set("VILMEP_SECURE_TOKEN_URL", "http://tokens.example.com");
  // The message names the variable at fault, so whoever set it can find it. The text is compared
  // in full.
  try {
    secure_token_url();
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "VILMEP_SECURE_TOKEN_URL must be an https address (plain http is accepted only "
                 "for loopback hosts)");
  }
}

TEST(FirebaseSettings, VersionDocumentsReadmeAndInstaller) {
  ScopedEnv env;
  for (const char* name : {"VILMEP_PACKAGE_INDEX_URL", "VILMEP_VERSION_LIFECYCLE_URL",
                           "VILMEP_README_URL", "VILMEP_INSTALLER"}) {
    env.unset(name);
  }
  EXPECT_EQ(package_index_url(), "https://pypi.org/pypi/vilmep/json");
  EXPECT_EQ(version_lifecycle_url(), "https://vilmep.dev/version_lifecycle.json");
  EXPECT_EQ(readme_url(), "https://vilmep.dev/README.md");
  EXPECT_EQ(installer_command(), "");
  env.set("VILMEP_PACKAGE_INDEX_URL", "http://127.0.0.1:9/index.json");
  // The command comes back as one string, blank included, and is not split into words here.
  env.set("VILMEP_INSTALLER", "pkgtool --user");
  EXPECT_EQ(package_index_url(), "http://127.0.0.1:9/index.json");
  EXPECT_EQ(installer_command(), "pkgtool --user");
  // The readme address falls under the same https rule as the service addresses, whereas the
  // loopback address for the package index above is let through.
  env.set("VILMEP_README_URL", "http://example.com/README.md");
  EXPECT_THROW(readme_url(), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep
