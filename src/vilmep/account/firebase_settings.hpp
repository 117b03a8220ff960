// The account backend settings: the web-app configuration of the service's Firebase project, the
// service's built-in keys, and the base addresses of the backend's services. This is the one
// place where they are resolved.
//
// Each value has a built-in default and is overridden by an environment variable named
// VILMEP_<NAME> (VILMEP_FIREBASE_API_KEY, VILMEP_ENCRYPTED_AUTH_KEY, VILMEP_FUNCTIONS_BASE_URL...),
// read on every call so that tests can point the program at local stand-ins. An address must be
// https, or plain http on a loopback host; any other address is refused with
// std::invalid_argument naming the variable.
//
//   std::string key = firebase_api_key();
//   std::string base = functions_base_url();  // "https://us-central1-<project>.cloudfunctions.net"
#pragma once

#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace vilmep {

// FIREBASE_SETTINGS: the seven web-app keys in order (apiKey, authDomain, projectId,
// storageBucket, messagingSenderId, appId, measurementId), each with its override applied.
json::Json firebase_settings();

std::string firebase_api_key();              // VILMEP_FIREBASE_API_KEY
std::string firebase_auth_domain();          // VILMEP_FIREBASE_AUTH_DOMAIN
std::string firebase_project_id();           // VILMEP_FIREBASE_PROJECT_ID
std::string firebase_storage_bucket();       // VILMEP_FIREBASE_STORAGE_BUCKET
std::string firebase_messaging_sender_id();  // VILMEP_FIREBASE_MESSAGING_SENDER_ID
std::string firebase_app_id();               // VILMEP_FIREBASE_APP_ID
std::string firebase_measurement_id();       // VILMEP_FIREBASE_MEASUREMENT_ID
std::string firebase_region();               // VILMEP_FIREBASE_REGION, "us-central1"

// The client's keys.
std::string encrypted_auth_key();                // VILMEP_ENCRYPTED_AUTH_KEY
std::string sealed_box_server_public_key_b64();  // VILMEP_SEALED_BOX_SERVER_PUBLIC_KEY_B64
std::string gp_fernet_key();                     // VILMEP_GP_FERNET_KEY
std::string ga_measurement_id();                 // VILMEP_GA_MEASUREMENT_ID (analytics events)

// Base addresses, without a final "/".
std::string functions_base_url();    // VILMEP_FUNCTIONS_BASE_URL; built from region and project
std::string identity_toolkit_url();  // VILMEP_IDENTITY_TOOLKIT_URL (account operations)
std::string secure_token_url();      // VILMEP_SECURE_TOKEN_URL (token refresh)
std::string firestore_url();         // VILMEP_FIRESTORE_URL (documents)
// The host the sign-in page loads the Firebase web SDK and sign-in widget scripts from.
std::string firebase_web_sdk_url();  // VILMEP_FIREBASE_WEB_SDK_URL

// Documents the version checks and the help read, whole addresses.
std::string package_index_url();      // VILMEP_PACKAGE_INDEX_URL: {"info": {"version": ...}}
std::string version_lifecycle_url();  // VILMEP_VERSION_LIFECYCLE_URL
std::string readme_url();             // VILMEP_README_URL: the published README
// The web pages the help links to.
std::string instructions_url();  // VILMEP_INSTRUCTIONS_URL: the online instructions
std::string terms_url();         // VILMEP_TERMS_URL: the terms and conditions

// VILMEP_INSTALLER: the package installer program that upgrades the program, as a command line
// (program and leading arguments, split like a shell's words; "list" or "upgrade vilmep" are
// appended). Empty by default: no installer manages the program.
std::string installer_command();

// The value of `env_name` when set, else `default_value`.
std::string setting(const char* env_name, std::string_view default_value);

// As setting(), for an address: throws std::invalid_argument unless the result is https, or
// http on a loopback host. A final "/" is dropped.
std::string service_url(const char* env_name, std::string_view default_url);

// Whether `address` is acceptable as a service address: https, or http on a loopback host.
bool is_allowed_service_url(std::string_view address);

}  // namespace vilmep
