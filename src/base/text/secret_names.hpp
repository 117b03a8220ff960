// Names that say their value is a secret, and values that look like one: the test that settings
// and variables shown to code not trusted with secrets are judged by.
//
//   text::looks_like_secret_name("GITHUB_TOKEN") == true     // a word of it names a secret
//   text::is_secret_word("_authToken") == true                // the whole of it does
//   text::looks_like_random_token("ghp_16C7e42F292c6912E7710c8") == true
#pragma once

#include <string_view>

namespace text {

// Whether a name looks like a secret's: one of its words is KEY, APIKEY, SECRET, TOKEN,
// PASSWORD, PASSWD, PASS, CREDENTIAL, AUTH, COOKIE, SESSION or PRIVATE, alone or with a final S,
// or it ends with PASSWORD, PASSWD, PASSPHRASE, SECRET or TOKEN ("PGPASSWORD"). Words are split
// at every character that is not a letter or digit and where a lower-case letter meets an
// upper-case one ("_authToken" is "auth" and "Token", "dbPass" is "db" and "Pass"); case does not
// matter.
bool looks_like_secret_name(std::string_view name);

// Whether the name as a whole, its letters and digits run together, is such a word
// ("_authToken", "token", "auth", "api-key"); "auth-service" is not.
bool is_secret_word(std::string_view name);

// Whether `word` looks like a generated key rather than a name: at least 16 characters of a
// token's alphabet (letters, digits, "-", "_", ".", "~", "+", "=", "%") holding letters and
// digits, whose characters change between lower case, upper case and digits at least once in
// every three (a random string of the 62 letters and digits changes about twice as often; words,
// versions and dates far less).
bool looks_like_random_token(std::string_view word);

}  // namespace text
