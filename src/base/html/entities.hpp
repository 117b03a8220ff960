// Character references of HTML, decoded in one pass the way the standard reads them: named
// ones (the longest known name wins, legacy names also without ";"), decimal and hexadecimal
// ones (with the standard's replacements for 0, surrogates, numbers past U+10FFFF and the
// windows-1252 range 0x80-0x9F). Each "&" is looked at once and a name is never longer than 32
// characters, so decoding is linear in the text.
//
//   std::string out;
//   append_decoded(out, "a &amp; b &copy 2024", Context::kText);   // out == "a & b © 2024"
//
// Internal to src/base/html.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace html::internal {

struct NamedReference {
  const char* name;  // without "&"; with ";" unless it is a legacy name
  const char* text;  // UTF-8
};

// The standard's table, sorted by name in byte order (entity_table.cpp).
extern const NamedReference kNamedReferences[];
extern const std::size_t kNamedReferenceCount;

// In an attribute value a legacy name followed by "=" or a letter or digit stays as written.
enum class Context { kText, kAttribute };

// Decodes the reference that starts at `text[pos]` ("&"): appends its characters to `out` and
// returns the position after it, or returns `pos` with nothing appended when none starts there.
std::size_t decode_reference(std::string_view text, std::size_t pos, Context context,
                             std::string& out);

// Appends `text` to `out` with every reference decoded.
void append_decoded(std::string& out, std::string_view text, Context context);

}  // namespace html::internal
