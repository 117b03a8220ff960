/*
 * Encrypts the refresh token with Fernet under gp_fernet_key() and wraps it in login settings with
 * automatic login on.
 */
#include "tests/support/saved_login.hpp"

#include "base/crypto/fernet.hpp"

#include "vilmep/account/firebase_settings.hpp"

namespace vilmep::testing {

json::Json saved_login_settings(const std::string& refresh_token) {
  return {{"login",
           {{"auto", true}, {"token", crypto::Fernet(gp_fernet_key()).encrypt(refresh_token)}}}};
}

}  // namespace vilmep::testing
