// Credentials written into addresses inside any text: "https://user:password@host/",
// "https://TOKEN@github.com/", "postgres://app:pw@db/app". An address carries one when its user
// part holds a password (a ":" with something after it), or when it is an http or https address
// with any user part at all (a token passed as the user name). "ssh://git@host/" carries none.
//
//   text::has_url_credentials("postgres://app:pw@db/app") == true
//   text::without_url_credentials("url = https://tok@github.com/o/r") == "url =
//   https://github.com/o/r"
//
// An address is found wherever "<scheme>://" stands; its user part ends at the last "@" before
// the first "/", "?", "#", blank or quote that follows.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Whether any address in `text` carries a credential.
bool has_url_credentials(std::string_view text);

// `text` with the user part (and its "@") of every address that carries a credential removed.
std::string without_url_credentials(std::string_view text);

// without_url_credentials(text), with every address's query ("?private_token=..." up to its "#"
// or its end) removed as well: a value shown to code that is not trusted with secrets.
std::string without_url_secrets(std::string_view text);

}  // namespace text
