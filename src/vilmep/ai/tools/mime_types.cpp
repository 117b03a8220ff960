#include "vilmep/ai/tools/mime_types.hpp"

namespace vilmep::ai::tools {

bool is_text_mime(std::string_view mime_type) {
  static constexpr std::string_view kTextApplications[] = {
      "application/json",         "application/javascript",    "application/ecmascript",
      "application/x-javascript", "application/typescript",    "application/xml",
      "application/x-sh",         "application/x-shellscript", "application/x-python",
      "application/x-ruby",       "application/x-perl",        "application/x-php",
      "application/sql",          "application/x-sql",         "application/toml",
      "application/x-toml",       "application/yaml",          "application/x-yaml",
      "application/graphql",      "application/x-tex",         "application/x-latex",
      "application/x-ndjson",     "application/x-httpd-php",   "application/csv",
  };
  if (mime_type.starts_with("text/")) return true;
  if (mime_type.ends_with("+json") || mime_type.ends_with("+xml") || mime_type.ends_with("+yaml")) {
    return true;
  }
  for (std::string_view t : kTextApplications) {
    if (mime_type == t) return true;
  }
  return false;
}

}  // namespace vilmep::ai::tools
