#include "vilmep/config/mcp_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "base/crypto/digest.hpp"
#include "base/files/files.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/config/settings_text.hpp"
#include "vilmep/session/own_files.hpp"

namespace vilmep::config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfigLocation = kMcpSettingsFile;
constexpr std::string_view kStdioFields[] = {"command", "args", "env"};
constexpr std::string_view kHttpFields[] = {"url", "headers"};

// A server definition that breaks a rule; what() is the reason text.
class InvalidDefinition : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parts of a URL that the http-server rule looks at, split the way Python's urlsplit
// splits them: the scheme before the first ":" (letters, digits, "+", "-", "." after a first
// letter), the network location after "//", the host after its last "@" (the bracketed IPv6
// address, or the text before ":"), and the port text after the host's ":".
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string port;
};

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// none when the network location holds one square bracket without the other, or a bracketed
// host that is not an IPv6 address.
std::optional<UrlParts> split_url(std::string_view address) {
  UrlParts parts;
  const std::size_t colon = address.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(address[0])) &&
      std::all_of(address.begin(), address.begin() + colon, is_scheme_char)) {
    for (char c : address.substr(0, colon)) {
      parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    address.remove_prefix(colon + 1);
  }
  std::string_view netloc;
  if (address.starts_with("//")) {
    address.remove_prefix(2);
    netloc = address.substr(0, std::min(address.find_first_of("/?#"), address.size()));
  }
  if ((netloc.find('[') == std::string_view::npos) !=
      (netloc.find(']') == std::string_view::npos)) {
    return std::nullopt;
  }
  const std::size_t at = netloc.rfind('@');
  const std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  const std::size_t bracket = hostinfo.find('[');
  if (bracket == std::string_view::npos) {
    const std::size_t host_colon = hostinfo.find(':');
    parts.host = hostinfo.substr(0, host_colon);
    if (host_colon != std::string_view::npos) parts.port = hostinfo.substr(host_colon + 1);
    return parts;
  }
  const std::string_view bracketed = hostinfo.substr(bracket + 1);
  const std::size_t end = bracketed.find(']');
  if (end == std::string_view::npos) return std::nullopt;
  parts.host = bracketed.substr(0, end);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, parts.host.c_str(), &v6) != 1) return std::nullopt;
  const std::string_view after = bracketed.substr(end + 1);
  if (const std::size_t port_colon = after.find(':'); port_colon != std::string_view::npos) {
    parts.port = after.substr(port_colon + 1);
  }
  return parts;
}

// An empty port, or ASCII digits with a value from 0 to 65535.
bool is_valid_port(std::string_view port) {
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 65535) return false;
  }
  return true;
}

McpSettings single_diagnostic(std::string_view text) {
  McpSettings result;
  result.diagnostics.push_back(fmt::format("{}.", text));
  return result;
}

bool is_blank(const std::string& s) {
  return text::strip(s).empty();
}

template <std::size_t N>
bool has_any(const json::Json& definition, const std::string_view (&fields)[N]) {
  return std::any_of(std::begin(fields), std::end(fields),
                     [&](std::string_view f) { return definition.contains(f); });
}

template <std::size_t N>
bool is_one_of(const std::string& key, const std::string_view (&fields)[N]) {
  return std::find(std::begin(fields), std::end(fields), key) != std::end(fields);
}

// Field names as the user can read them whatever they hold (a line feed, a control character).
std::vector<std::string> shown_field_names(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  for (const std::string& name : names)
    shown.push_back(text::quote_unprintable_name(name));
  return shown;
}

std::vector<std::string> unknown_root_fields(const json::Json& config) {
  std::vector<std::string> names;
  for (const auto& [key, value] : config.items()) {
    if (key != "mcpServers") names.push_back(key);
  }
  if (names.empty()) return {};
  std::sort(names.begin(), names.end());
  return {fmt::format("Ignoring unsupported MCP configuration field(s): {}.",
                      fmt::join(shown_field_names(names), ", "))};
}

std::string server_transport(const json::Json& definition) {
  if (auto it = definition.find("type"); it != definition.end()) {
    if (it->is_string() && (*it == "stdio" || *it == "http")) return it->get<std::string>();
    throw InvalidDefinition("type must be either 'stdio' or 'http'.");
  }
  const bool stdio = has_any(definition, kStdioFields);
  const bool http = has_any(definition, kHttpFields);
  if (stdio != http) return stdio ? "stdio" : "http";
  throw InvalidDefinition("transport is ambiguous or cannot be inferred; set type explicitly.");
}

void validate_server_fields(const json::Json& definition, const std::string& transport) {
  std::vector<std::string> unsupported;
  for (const auto& [key, value] : definition.items()) {
    const bool allowed = key == "type" || (transport == "stdio" ? is_one_of(key, kStdioFields)
                                                                : is_one_of(key, kHttpFields));
    if (!allowed) unsupported.push_back(key);
  }
  if (unsupported.empty()) return;
  std::sort(unsupported.begin(), unsupported.end());
  throw InvalidDefinition(fmt::format("unsupported field(s) for {}: {}.", transport,
                                      fmt::join(shown_field_names(unsupported), ", ")));
}

const json::Json& string_mapping(const json::Json& value, std::string_view field_name) {
  if (!value.is_object()) {
    throw InvalidDefinition(fmt::format("'{}' must be an object of strings.", field_name));
  }
  for (const auto& [key, v] : value.items()) {
    if (!v.is_string()) {
      throw InvalidDefinition(
          fmt::format("'{}' must contain only string keys and values.", field_name));
    }
  }
  return value;
}

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}

// Fills every "${NAME}" reference from the environment, left to right; an unset variable is an
// invalid definition. A replacement is not scanned again.
std::string substitute_variables(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value.compare(i, 2, "${") == 0 && i + 2 < value.size() && is_name_start(value[i + 2])) {
      std::size_t end = i + 3;
      while (end < value.size() && is_name_char(value[end]))
        ++end;
      if (end < value.size() && value[end] == '}') {
        const std::string name(value.substr(i + 2, end - i - 2));
        const char* replacement = std::getenv(name.c_str());
        if (replacement == nullptr) {
          throw InvalidDefinition(fmt::format("environment variable '{}' is not set.", name));
        }
        out += replacement;
        i = end + 1;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

// The values with their references filled, or as they are written when `fill` is false.
json::Json substitute_mapping(const json::Json& values, bool fill) {
  if (!fill) return values;
  json::Json out = json::Json::object();
  for (const auto& [key, value] : values.items()) {
    out[key] = substitute_variables(value.get_ref<const std::string&>());
  }
  return out;
}

json::Json normalize_stdio(const json::Json& definition, bool fill) {
  const auto command = definition.find("command");
  if (command == definition.end() || !command->is_string() ||
      is_blank(command->get_ref<const std::string&>())) {
    throw InvalidDefinition("'command' must be a non-empty string.");
  }
  json::Json args = json::Json::array();
  if (auto it = definition.find("args"); it != definition.end()) {
    if (!it->is_array() ||
        !std::all_of(it->begin(), it->end(), [](const json::Json& a) { return a.is_string(); })) {
      throw InvalidDefinition("'args' must be a list of strings.");
    }
    args = *it;
  }
  json::Json env = json::Json::object();
  if (auto it = definition.find("env"); it != definition.end()) env = string_mapping(*it, "env");

  json::Json record = json::Json::object();
  record["type"] = "stdio";
  record["command"] = *command;
  record["args"] = std::move(args);
  record["env"] = substitute_mapping(env, fill);
  return record;
}

json::Json normalize_http(const json::Json& definition, bool fill) {
  const auto address = definition.find("url");
  if (address == definition.end() || !address->is_string() ||
      !is_http_url(address->get_ref<const std::string&>())) {
    throw InvalidDefinition("'url' must be a valid HTTP or HTTPS URL.");
  }
  json::Json headers = json::Json::object();
  if (auto it = definition.find("headers"); it != definition.end()) {
    headers = string_mapping(*it, "headers");
  }
  for (const auto& [name, value] : headers.items()) {
    if (is_blank(name)) throw InvalidDefinition("'headers' keys must be non-empty strings.");
  }

  json::Json record = json::Json::object();
  record["type"] = "http";
  record["url"] = *address;
  record["headers"] = substitute_mapping(headers, fill);
  return record;
}

json::Json normalize_server(const std::string& server_name, const json::Json& definition,
                            bool fill) {
  if (is_blank(server_name)) throw InvalidDefinition("server names must be non-empty strings.");
  if (!definition.is_object()) throw InvalidDefinition("the definition must be an object.");
  const std::string transport = server_transport(definition);
  validate_server_fields(definition, transport);
  return transport == "stdio" ? normalize_stdio(definition, fill)
                              : normalize_http(definition, fill);
}

}  // namespace

bool is_http_url(std::string_view address) {
  const auto parts = split_url(address);
  if (!parts) return false;
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  return !parts->host.empty() && is_valid_port(parts->port);
}

std::string mcp_settings_digest(const fs::path& project_root, std::string_view config_text) {
  std::string material = project_root.lexically_normal().string();
  material += '\0';
  material += config_text;
  return crypto::sha256_hex(material);
}

McpSettings parse_mcp_settings(std::string_view config_text, bool fill_variables) {
  std::optional<json::Json> config;
  try {
    config = parse_settings_text(config_text);
  } catch (const SettingsTextError& e) {
    return single_diagnostic(fmt::format("{}: {}", kMcpMalformed, e.what()));
  }
  if (!config->is_object()) return single_diagnostic(kMcpNotObject);
  json::Json servers = json::Json::object();
  if (auto it = config->find("mcpServers"); it != config->end()) {
    if (!it->is_object()) return single_diagnostic(kMcpServersNotObject);
    servers = *it;
  }

  McpSettings result;
  result.diagnostics = unknown_root_fields(*config);
  for (const auto& [name, definition] : servers.items()) {
    try {
      result.servers[name] = normalize_server(name, definition, fill_variables);
    } catch (const InvalidDefinition& e) {
      result.diagnostics.push_back(
          fmt::format("MCP server {} is invalid: {}", text::py_repr(name), e.what()));
    }
  }
  return result;
}

McpSettings load_mcp_settings(const fs::path& project_root, std::string_view accepted_digest) {
  std::string content;
  try {
    content = read_settings_file(project_root, kConfigLocation);
  } catch (const OwnFileError& e) {
    std::string_view text = e.what();
    if (text.ends_with('.')) text.remove_suffix(1);  // the diagnostic ends it
    return single_diagnostic(text);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return {};
    return single_diagnostic(fmt::format("{}: {}", kMcpUnreadable, e.code().message()));
  }
  const std::string digest = mcp_settings_digest(project_root, content);
  const bool accepted = !accepted_digest.empty() && digest == accepted_digest;
  McpSettings settings = parse_mcp_settings(content, /*fill_variables=*/accepted);
  settings.written =
      accepted ? parse_mcp_settings(content, /*fill_variables=*/false).servers : settings.servers;
  settings.digest = digest;
  settings.accepted = accepted;
  return settings;
}

}  // namespace vilmep::config
