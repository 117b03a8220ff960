/*
 * Entry points that make sure the text is valid UTF-8 before converting or decoding it.
 */
#include "base/html/markdown.hpp"

#include <string>

#include "base/html/converter.hpp"
#include "base/html/entities.hpp"
#include "base/text/utf8.hpp"

namespace html {

using internal::Context;
using internal::Converter;

std::string to_markdown(std::string_view document, const Limits& limits) {
  if (!text::is_valid_utf8(document)) {
    // A named copy, so that the repaired text outlives the converter that reads it; valid input
    // needs no copy here.
    const std::string valid = text::to_valid_utf8(document);
    return Converter(valid, limits).run();
  }
  return Converter(document, limits).run();
}

std::string unescape(std::string_view text) {
  const std::string valid = text::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  internal::append_decoded(out, valid, Context::kText);
  return out;
}

}  // namespace html
