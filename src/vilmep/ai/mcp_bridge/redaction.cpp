/*
 * Builds redacted copies of JSON values and texts, leaving the input unchanged. A value is judged
 * first by the key it stands under, which can replace it whole, and otherwise strings are
 * rewritten by a fixed series of patterns while containers are walked recursively.
 */
#include "vilmep/ai/mcp_bridge/redaction.hpp"

#include <array>
#include <utility>

#include "base/text/regex.hpp"

namespace vilmep::ai::mcp_bridge {

namespace {

struct SecretPattern {
  text::Regex pattern;
  std::string_view replacement;
};

// Searched anywhere in the key, so "max_tokens" matches as well and its value is replaced even
// when it is a number.
const text::Regex& sensitive_key() {
  static const text::Regex regex(
      R"((?:token|secret|password|credential|authorization|api[_-]?key|access[_-]?key))",
      text::Regex::kCaseless);
  return regex;
}

// The seven substitutions, applied in this order; each works on the result of the one before.
const std::array<SecretPattern, 7>& secret_patterns() {
  // Order matters: "Authorization: Bearer abc" first becomes "Authorization: Bearer [REDACTED]",
  // then the label pattern replaces the word "Bearer". Run the other way round, the label pattern
  // would remove "Bearer" and leave "abc" with nothing to match it.
  static const std::array<SecretPattern, 7> patterns = {
      SecretPattern{text::Regex(R"((?i)bearer\s+[a-z0-9._~+/-]+=*)"), "Bearer [REDACTED]"},
      SecretPattern{text::Regex(R"((?i)basic\s+[a-z0-9+/]+=*)"), "Basic [REDACTED]"},
      SecretPattern{text::Regex(R"((?i)(https?://)[^/@\s]+:[^/@\s]+@)"), "$1[REDACTED]@"},
      SecretPattern{
          text::Regex(R"((?i)\b((?:access[_-]?token|api[_-]?key|client[_-]?secret|password|)"
                      R"(secret|token|authorization)\s*[:=]\s*["']?)[^&\s,;"']+)"),
          "$1[REDACTED]"},
      SecretPattern{text::Regex(R"((?i)([?&](?:token|access_token|api_key|apikey|password|secret|)"
                                R"(client_secret|key)=)[^&#\s]+)"),
                    "$1[REDACTED]"},
      SecretPattern{text::Regex(R"(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|)"
                                R"(github_pat_[A-Za-z0-9_]{8,}|xox[abprs]-[A-Za-z0-9-]{8,}|)"
                                R"(ya29\.[A-Za-z0-9_-]{8,}|AKIA[A-Z0-9]{16})\b)"),
                    "[REDACTED]"},
      SecretPattern{
          text::Regex(R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)"),
          "[REDACTED]"},
  };
  return patterns;
}

json::Json sanitize(const json::Json& value, std::string_view key, int depth) {
  // Checked before the type, so an object or array under such a key is replaced whole and never
  // walked.
  if (!key.empty() && is_sensitive_argument_key(key)) return std::string(kRedacted);
  // Bounds the recursion: depth kMaxRedactionDepth is still processed, and anything one level
  // deeper is replaced, plain numbers included.
  if (depth > kMaxRedactionDepth) return std::string(kRedacted);
  if (value.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [name, item] : value.items())
      out[name] = sanitize(item, name, depth + 1);
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    // Elements have no key of their own, so the empty one leaves them to be judged by content.
    for (const json::Json& item : value)
      out.push_back(sanitize(item, "", depth + 1));
    return out;
  }
  if (value.is_string()) return sanitize_secret_text(value.get_ref<const std::string&>());
  return value;
}

}  // namespace

bool is_sensitive_argument_key(std::string_view key) {
  return sensitive_key().search(key);
}

// `key` is the name the value itself stands under; when empty, the top level is judged by content
// alone.
json::Json sanitize_invocation_value(const json::Json& value, std::string_view key) {
  return sanitize(value, key, 0);
}

std::string sanitize_secret_text(std::string_view value) {
  std::string text(value);
  for (const SecretPattern& p : secret_patterns())
    text = p.pattern.replace_all(text, p.replacement);
  return text;
}

}  // namespace vilmep::ai::mcp_bridge
