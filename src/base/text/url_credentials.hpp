// Credentials written into addresses inside any text: "https://user:password@host/",
// "https://TOKEN@github.com/", "postgres://app:pw@db/app", and without a scheme
// "u:PW@proxy:3128". An address carries one when its user part holds a password (a ":" with
// something after it), or when it is an http or https address with any user part at all (a token
// passed as the user name). "ssh://git@host/" and "git@host:o/r" carry none.
//
//   text::has_url_credentials("postgres://app:pw@db/app") == true
//   text::without_url_credentials("url = https://tok@github.com/o/r")
//       == "url = https://github.com/o/r"
//   text::without_url_secrets("https://pypi.corp/t/Xk29fQ8LmZ3pR7tW/simple")
//       == "https://pypi.corp/"
//
// An address with a scheme is found wherever "<scheme>://" stands; its user part ends at the last
// "@" before the first "/", "?", "#", blank or quote that follows. One without a scheme is a user
// part holding a password that follows no "/", its "@" and a host: it begins after a blank, a
// quote, "=", ",", ";" or a parenthesis.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether any address in `text` carries a credential.
bool has_url_credentials(std::string_view text);

// `text` with the user part (and its "@") of every address that carries a credential removed.
std::string without_url_credentials(std::string_view text);

// without_url_credentials(text), with every address's query ("?private_token=..." up to its "#"
// or its end) removed as well, and its whole path after the host (query and fragment with it)
// where a segment of the path looks like a secret: a random-looking one
// (looks_like_random_token: a registry's token in "https://host/t/TOKEN/simple") or one after a
// segment named as a secret's place ("/_authToken/...", "/token/..."): a value shown to code that
// is not trusted with secrets. The address then ends with "/" after its host.
std::string without_url_secrets(std::string_view text);

// A proxy's address as it may be shown: without_url_secrets, and without any user part, a
// password or not, a scheme or not ("TOKEN@proxy:3128" is "proxy:3128").
std::string without_login(std::string_view address);

}  // namespace text
