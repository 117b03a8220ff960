/*
 * Resolves configuration values by looking up an environment variable first and falling back to a
 * compiled-in constant. Plain values go straight through setting(), while addresses go through
 * service_url(), which adds a scheme check and trims final slashes. Nothing is cached, so a
 * changed variable takes effect on the next call, and two calls can give different answers. The
 * default functions address is itself assembled from two other settings, so overriding the region
 * or the project moves it too.
 */
#include "vilmep/account/firebase_settings.hpp"

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "base/http/error.hpp"
#include "base/http/url.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kApiKey = "Kx4Ub6Mf2Sa0Aw2Eh3Eq5Wd9Rb4Fg8Er3Wj6AqG";
constexpr std::string_view kAuthDomain = "vilmep-7c3e1.firebaseapp.com";
constexpr std::string_view kProjectId = "vilmep-7c3e1";
constexpr std::string_view kStorageBucket = "vilmep-7c3e1.firebasestorage.app";
constexpr std::string_view kMessagingSenderId = "583019274615";
constexpr std::string_view kAppId = "1:583019274615:web:bb0cc7a1cc1ab5c4ed6a81";
constexpr std::string_view kMeasurementId = "G-K7P2X9QW4M";
constexpr std::string_view kRegion = "us-central1";

// One token split over three adjacent literals, which the compiler joins without a separator.
constexpr std::string_view kEncryptedAuthKey =
    "gAAAAABpVbkASUg0y_wBUO6wZ0NsWChaJLRFzbzZC0NnYeU749XsuJl_YXqMeUmR2rm6oVlJiSj1hpdEyKt6vsNJMLh_"
    "6XanqIAugJZR4bCDds8CVSNWeXCdS0DXzCk7_lDReL7FRUOQBP5SB9FKar5fqFVf8ufTOZnc4Th4tlDDJVSQTIXlTlov"
    "dPOIfiIEM2DGKye89dlBTE2lM0K4JhfVdEijpNGm4WPRBl-Jx-5Asq2Lp135AZgh";
constexpr std::string_view kSealedBoxPublicKey = "Hk3+Vn8qLw2Zr6Tb/Yc9Mx4Pd7Gs1Jf5Ka0Ue3Wo8iE=";
constexpr std::string_view kFernetKey = "Qv7Lm2Xp9Rt4Wk8Nz3Hc6Jd1Fg5Sb0Ya2Ue7Io4Pq98=";
constexpr std::string_view kGaMeasurementId = "G-R5T8ZB2N6Y";

// Stops the build if an edit to the pieces above drops or adds a character; a replacement of
// another length needs this number changed as well.
static_assert(kEncryptedAuthKey.size() == 248);

}  // namespace

// Only an unset variable selects the default. One that is set to empty text counts as an override
// and yields an empty string. The value is copied out at once, so the result does not depend on
// the environment's own storage.
std::string setting(const char* env_name, std::string_view default_value) {
  const char* value = std::getenv(env_name);
  return value != nullptr ? std::string(value) : std::string(default_value);
}

// An address that cannot be parsed is reported as not acceptable instead of raising, so callers
// have a single outcome to handle.
bool is_allowed_service_url(std::string_view address) {
  http::UrlParts parts;
  try {
    parts = http::parse_url(address);
  } catch (const http::Error&) {
    return false;
  }
  if (parts.scheme == "https") return true;
  // Plain http depends on the parsed host, not on a text prefix, so a name that merely begins like
  // a loopback host is judged as a whole.
  return parts.scheme == "http" && http::is_loopback_host(parts.host);
}

// The check applies to the default as well as to an override, and the exception names the variable
// without repeating the rejected address.
std::string service_url(const char* env_name, std::string_view default_url) {
  std::string address = setting(env_name, default_url);
  if (!is_allowed_service_url(address)) {
    throw std::invalid_argument(fmt::format(
        "{} must be an https address (plain http is accepted only for loopback hosts)", env_name));
  }
  // Callers append paths that begin with "/", as identity_call does with "/v1/accounts:", so a
  // slash left here would be doubled. The loop removes a whole run: an address ending in "///"
  // loses all three.
  while (address.ends_with('/'))
    address.pop_back();
  return address;
}

std::string firebase_api_key() {
  return setting("VILMEP_FIREBASE_API_KEY", kApiKey);
}
std::string firebase_auth_domain() {
  return setting("VILMEP_FIREBASE_AUTH_DOMAIN", kAuthDomain);
}
std::string firebase_project_id() {
  return setting("VILMEP_FIREBASE_PROJECT_ID", kProjectId);
}
std::string firebase_storage_bucket() {
  return setting("VILMEP_FIREBASE_STORAGE_BUCKET", kStorageBucket);
}
std::string firebase_messaging_sender_id() {
  return setting("VILMEP_FIREBASE_MESSAGING_SENDER_ID", kMessagingSenderId);
}
std::string firebase_app_id() {
  return setting("VILMEP_FIREBASE_APP_ID", kAppId);
}
std::string firebase_measurement_id() {
  return setting("VILMEP_FIREBASE_MEASUREMENT_ID", kMeasurementId);
}
std::string firebase_region() {
  return setting("VILMEP_FIREBASE_REGION", kRegion);
}

// The region is left out of this record; it serves only to build the default functions address.
json::Json firebase_settings() {
  json::Json record = json::Json::object();
  record["apiKey"] = firebase_api_key();
  record["authDomain"] = firebase_auth_domain();
  record["projectId"] = firebase_project_id();
  record["storageBucket"] = firebase_storage_bucket();
  record["messagingSenderId"] = firebase_messaging_sender_id();
  record["appId"] = firebase_app_id();
  record["measurementId"] = firebase_measurement_id();
  return record;
}

std::string encrypted_auth_key() {
  return setting("VILMEP_ENCRYPTED_AUTH_KEY", kEncryptedAuthKey);
}
std::string sealed_box_server_public_key_b64() {
  return setting("VILMEP_SEALED_BOX_SERVER_PUBLIC_KEY_B64", kSealedBoxPublicKey);
}
std::string gp_fernet_key() {
  return setting("VILMEP_GP_FERNET_KEY", kFernetKey);
}
std::string ga_measurement_id() {
  return setting("VILMEP_GA_MEASUREMENT_ID", kGaMeasurementId);
}

std::string functions_base_url() {
  // Built even when the override is set, since service_url needs a default to receive. With the
  // built-in values the host begins with "us-central1-vilmep-7c3e1". The local string outlives the
  // call that views it.
  const std::string fallback =
      fmt::format("https://{}-{}.cloudfunctions.net", firebase_region(), firebase_project_id());
  return service_url("VILMEP_FUNCTIONS_BASE_URL", fallback);
}

std::string identity_toolkit_url() {
  return service_url("VILMEP_IDENTITY_TOOLKIT_URL", "https://identitytoolkit.googleapis.com");
}

std::string secure_token_url() {
  return service_url("VILMEP_SECURE_TOKEN_URL", "https://securetoken.googleapis.com");
}

std::string firestore_url() {
  return service_url("VILMEP_FIRESTORE_URL", "https://firestore.googleapis.com");
}

std::string firebase_web_sdk_url() {
  return service_url("VILMEP_FIREBASE_WEB_SDK_URL", "https://www.gstatic.com");
}

// A whole document address, yet it passes through the same trimming as the base addresses, so an
// override ending in "/" is requested without it.
std::string package_index_url() {
  return service_url("VILMEP_PACKAGE_INDEX_URL", "https://pypi.org/pypi/vilmep/json");
}

std::string version_lifecycle_url() {
  return service_url("VILMEP_VERSION_LIFECYCLE_URL", "https://vilmep.dev/version_lifecycle.json");
}

std::string readme_url() {
  return service_url("VILMEP_README_URL", "https://vilmep.dev/README.md");
}

std::string instructions_url() {
  return service_url("VILMEP_INSTRUCTIONS_URL", "https://vilmep.dev/docs");
}

std::string terms_url() {
  return service_url("VILMEP_TERMS_URL", "https://vilmep.dev/terms");
}

// Uses setting() because the value is a command line, not an address; installer_argv splits it
// into words.
std::string installer_command() {
  return setting("VILMEP_INSTALLER", "");
}

}  // namespace vilmep
