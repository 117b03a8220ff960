// The backend stand-in with the program pointed at it: while the object lives, every VILMEP_*
// address and key that the account backend, analytics, the version checks and the README
// download read names the stand-in or its test keys, and no installer is configured.
//
//   StandinEnvironment backend;
//   backend.standin().script("take_payment", test_support::StandinReply::json(402, {...}));
//   ... the code under test reaches the stand-in through firebase_settings.hpp ...
//   backend.env().set("VILMEP_INSTALLER", script_path);       // further overrides
//
// Only one may exist at a time (the settings are process-wide environment variables).
#pragma once

#include <string>

#include "base/crypto/sodium.hpp"

#include "tests/support/backend_standin.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class StandinEnvironment {
 public:
  static constexpr const char* kAuthKey = "test-client-auth-key";
  static constexpr const char* kApiKey = "test-web-api-key";
  static constexpr const char* kProjectId = "vilmep-test";

  StandinEnvironment();
  StandinEnvironment(const StandinEnvironment&) = delete;
  StandinEnvironment& operator=(const StandinEnvironment&) = delete;

  test_support::BackendStandin& standin() { return standin_; }
  ScopedEnv& env() { return env_; }
  const crypto::BoxKeyPair& keys() const { return keys_; }

 private:
  crypto::BoxKeyPair keys_;
  test_support::BackendStandin standin_;
  ScopedEnv env_;
};

// "http://127.0.0.1:<port>" for a port that nothing listens on: requests there are refused.
std::string refused_url();

}  // namespace vilmep::testing
