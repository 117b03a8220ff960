// Input-box texts with the cursor written as "|": "see @src|" is the text "see @src" with the
// cursor at its end. Lets completion and history tests state a box and its outcome in one string.
#pragma once

#include <string>
#include <string_view>

#include "base/text/utf8.hpp"

#include "vilmep/input/input_text.hpp"

namespace vilmep::testing {

// The box that `marked` describes; its one "|" is the cursor.
inline InputText box_from(std::string_view marked) {
  const std::u32string code_points = text::decode(marked);
  const std::size_t bar = code_points.find(U'|');
  std::u32string plain = code_points;
  if (bar != std::u32string::npos) plain.erase(bar, 1);
  InputText box{plain, {}};
  box.cursor = cursor_location_from_index(
      plain, static_cast<std::int64_t>(bar == std::u32string::npos ? plain.size() : bar));
  return box;
}

// `box` written with "|" at the cursor.
inline std::string marked(const InputText& box) {
  std::u32string out = box.text;
  out.insert(cursor_absolute_index(box), U"|");
  return text::encode(out);
}

}  // namespace vilmep::testing
