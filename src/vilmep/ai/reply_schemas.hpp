// Former home of the response formats, kept while work in progress moves to
// vilmep/reply_schemas.hpp.
#pragma once

#include "vilmep/models/reply_schemas.hpp"

namespace vilmep::ai {
namespace reply_schemas = vilmep::reply_schemas;
}  // namespace vilmep::ai
