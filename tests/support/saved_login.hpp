// The user settings file of a signed-in vilmep: {"login": {"auto": true, "token": <the refresh
// token, encrypted under the token key setting>}}, as the program saves it after a sign-in. A
// program started with it signs in on its own against whatever backend knows the token.
#pragma once

#include <string>

#include "base/json/json.hpp"

namespace vilmep::testing {

json::Json saved_login_settings(const std::string& refresh_token);

}  // namespace vilmep::testing
