// The errors of the crypto component.
#pragma once

#include <stdexcept>
#include <string>

namespace crypto {

// A malformed input (bad encoding, wrong key length) or a failed operation.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Fernet token that is malformed, expired, from the future or signed with another key.
class InvalidToken : public Error {
 public:
  using Error::Error;
};

}  // namespace crypto
