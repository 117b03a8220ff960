// Media types: whether one denotes text. The fetch tool refuses a resource that is not text (and
// names no character set), and the code-base index does not summarise a file that is not text.
//
//   is_text_mime("application/vnd.api+json");   // true
//   is_text_mime("image/png");                  // false
#pragma once

#include <string_view>

namespace vilmep::ai::tools {

// Whether a lower-case media type without parameters denotes text.
bool is_text_mime(std::string_view mime_type);

}  // namespace vilmep::ai::tools
