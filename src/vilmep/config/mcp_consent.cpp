#include "vilmep/config/mcp_consent.hpp"

#include <algorithm>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

namespace vilmep::config {

namespace {

namespace fs = std::filesystem;

std::string project_key(const fs::path& project_root) {
  return project_root.lexically_normal().string();
}

bool is_plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
}

// A word of a command as the user can tell where it begins and ends: quoted unless plain.
std::string shown_word(const std::string& word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), is_plain_word_char);
  return plain ? word : text::py_repr(word);
}

std::string text_member(const json::Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string describe_stdio(const json::Json& record) {
  std::string line = shown_word(text_member(record, "command"));
  if (auto args = record.find("args"); args != record.end() && args->is_array()) {
    for (const json::Json& arg : *args)
      if (arg.is_string()) line += " " + shown_word(arg.get<std::string>());
  }
  return line;
}

std::string describe_http(const json::Json& record) {
  std::string line = text::escape_unprintable(text_member(record, "url"));
  auto headers = record.find("headers");
  if (headers == record.end() || !headers->is_object() || headers->empty()) return line;
  std::string names;
  for (const auto& [name, value] : headers->items())
    names += (names.empty() ? "" : ", ") + text::quote_unprintable_name(name);
  return line + " (headers: " + names + ")";
}

}  // namespace

std::string accepted_mcp_digest(const json::Json& user_settings, const fs::path& project_root) {
  if (!user_settings.is_object()) return "";
  auto accepted = user_settings.find(kAcceptedMcpSettingsMember);
  if (accepted == user_settings.end() || !accepted->is_object()) return "";
  auto digest = accepted->find(project_key(project_root));
  if (digest == accepted->end() || !digest->is_string()) return "";
  return digest->get<std::string>();
}

SettingChange mcp_acceptance(const fs::path& project_root, std::string digest) {
  return {{std::string(kAcceptedMcpSettingsMember), project_key(project_root)},
          json::Json(std::move(digest))};
}

std::vector<std::string> describe_mcp_servers(const json::Json& servers) {
  std::vector<std::string> lines;
  for (const auto& [name, record] : servers.items()) {
    const bool http = text_member(record, "type") == "http";
    lines.push_back("  " + text::quote_unprintable_name(name) +
                    (http ? " (http): " : " (stdio): ") +
                    (http ? describe_http(record) : describe_stdio(record)));
  }
  return lines;
}

}  // namespace vilmep::config
