/*
 * Keeps the user's yes to a project's MCP servers and words the question that asks for it. An
 * acceptance is stored in the user settings under a key made from the project path; one function
 * reads it back and another builds the change that would store it, so their layouts must stay in
 * step. The describing half takes server records plus a view per server and returns text lines,
 * with names, commands and values quoted or escaped for the terminal. Nothing here writes settings
 * or starts a server.
 */
#include "vilmep/config/mcp_consent.hpp"

#include <algorithm>
#include <cctype>

#include "base/crypto/digest.hpp"
#include "base/crypto/encoding.hpp"
#include "base/json/json.hpp"
#include "base/process/passed_environment.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

namespace vilmep::config {

namespace {

namespace fs = std::filesystem;

// Hexadecimal digits of a server's digest kept: enough to tell a changed definition.
constexpr std::size_t kServerDigestLength = 16;

// Only ASCII characters count as plain, whatever the locale. The characters of "${NAME}" are
// included, so a reference is shown without quotes, while spaces, quotes and backslashes force
// them.
bool is_plain_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:=@%+,-${}").find(c) != std::string_view::npos;
}

// A word of a command as the user can tell where it begins and ends: quoted unless plain.
std::string shown_word(const std::string& word) {
  // The empty word needs its own test, since all_of is true for an empty range; it is then shown
  // as a pair of quotes instead of vanishing from the line.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), is_plain_word_char);
  return plain ? word : text::py_repr(word);
}

// A missing member, a member of another type and an empty string all come back as empty text.
std::string text_member(const json::Json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The variables of vilmep's environment that `value` takes ("${NAME}", "${NAME:-x}") and that
// confined commands and servers are not given by default (process/passed_environment.hpp).
std::vector<std::string> withheld_references(std::string_view value) {
  // The search resumes just after each "${" and not after its closing brace, so nested references
  // are found too: "${A:-${B}}" yields A and then B, provided neither is passed by default.
  std::vector<std::string> names;
  for (std::size_t at = value.find("${"); at != std::string_view::npos;
       at = value.find("${", at + 2)) {
    std::size_t end = at + 2;
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    while (end < value.size() &&
           (std::isalnum(static_cast<unsigned char>(value[end])) != 0 || value[end] == '_'))
      ++end;
    const std::string name(value.substr(at + 2, end - at - 2));
    // Skips "${" with no name after it and names a repeated variable once, in order of first use.
    if (!name.empty() && !process::is_passed_name(name) &&
        std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  }
  return names;
}

// "NAME=value" lines of a mapping, each on a line of its own below the server's; a value that
// takes a withheld variable says so.
void add_entries(std::vector<std::string>& lines, const json::Json& record, const char* member,
                 std::string_view label, std::string_view between) {
  const auto entries = record.find(member);
  if (entries == record.end() || !entries->is_object()) return;
  for (const auto& [name, value] : entries->items()) {
    // A value that is not a string is shown as its JSON text, so the number 8080 still appears.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string line = "      " + std::string(label) + " " + text::quote_unprintable_name(name) +
                       std::string(between) + shown_word(text);
    // Searches the raw text, before shown_word adds quotes or escapes.
    const std::vector<std::string> withheld = withheld_references(text);
    if (!withheld.empty()) {
      std::string named;
      for (const std::string& variable : withheld)
        named += (named.empty() ? "" : ", ") + text::quote_unprintable_name(variable);
      line += "   [passes your " + named + ", which servers and confined commands are not given]";
    }
    lines.push_back(std::move(line));
  }
}

// Expects the server's heading to be the last entry of lines: the command is appended to it, and
// further details follow as lines of their own.
void describe_stdio(std::vector<std::string>& lines, const json::Json& record,
                    const ServerView& view) {
  std::string line = shown_word(text_member(record, "command"));
  if (auto args = record.find("args"); args != record.end() && args->is_array()) {
    for (const json::Json& arg : *args)
      if (arg.is_string()) line += " " + shown_word(arg.get<std::string>());
  }
  lines.back() += line;
  lines.push_back("      runs " + (view.program ? text::quote_unprintable_name(*view.program)
                                                : std::string("a program that was not found")));
  add_entries(lines, record, "env", "env", "=");
  // The remaining lines matter only when the definition is the same but files the program could
  // load have changed.
  if (view.mark != ServerMark::kProgramFilesChanged) return;
  if (view.changed_files.empty()) {
    lines.emplace_back(
        "      changed since your yes: files of the project it could load (vilmep kept no record "
        "of them to name)");
    return;
  }
  std::string named;
  // Long lists are cut and the rest is counted: if the limit were 3, five files would show three
  // names and "and 2 more".
  const std::size_t shown = std::min(view.changed_files.size(), kMaxNamedFiles);
  for (std::size_t i = 0; i < shown; ++i)
    named += (i == 0 ? "" : ", ") + text::quote_unprintable_name(view.changed_files[i]);
  if (shown < view.changed_files.size())
    named += " and " + std::to_string(view.changed_files.size() - shown) + " more";
  lines.push_back("      changed since your yes: " + named);
}

// Appends the address to the heading, as describe_stdio does with the command; it is escaped but
// not quoted.
void describe_http(std::vector<std::string>& lines, const json::Json& record) {
  lines.back() += text::escape_unprintable(text_member(record, "url"));
  add_entries(lines, record, "headers", "header", ": ");
}

// The leading space is part of each mark, so the caller can append it directly and an unmarked
// server gets no stray gap.
std::string_view mark_text(ServerMark mark) {
  switch (mark) {
    case ServerMark::kNone:
      return "";
    case ServerMark::kNew:
      return " [new]";
    case ServerMark::kChanged:
      return " [changed]";
    case ServerMark::kProgramFilesChanged:
      return " [changed files it could load]";
  }
  return "";
}

// A server without a view gets a default-built one, so a lookup cannot fail.
ServerView view_of(const std::map<std::string, ServerView>& views, const std::string& name) {
  const auto found = views.find(name);
  return found == views.end() ? ServerView{} : found->second;
}

std::string count_of(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace

// The path is normalised as text only: "/work/./app" and "/work/lib/../app" share the key
// "/work/app", but a symbolic link to that folder has a key of its own. Paths that are not UTF-8
// cannot be stored as JSON text, so they are hex-encoded behind a prefix that no absolute POSIX
// path starts with.
std::string mcp_project_key(const fs::path& project_root) {
  const std::string path = project_root.lexically_normal().string();
  if (text::is_valid_utf8(path)) return path;
  return "bytes:" + crypto::hex_encode(path);
}

// Accepts two stored shapes: a bare string, which holds only the digest, and an object with
// digest, servers and unconfined. A member of the wrong type, or an object without a digest,
// counts as no acceptance, so damaged settings do not raise.
std::optional<McpAcceptance> accepted_mcp_record(const json::Json& user_settings,
                                                 const fs::path& project_root) {
  if (!user_settings.is_object()) return std::nullopt;
  auto accepted = user_settings.find(kAcceptedMcpSettingsMember);
  if (accepted == user_settings.end() || !accepted->is_object()) return std::nullopt;
  auto found = accepted->find(mcp_project_key(project_root));
  if (found == accepted->end()) return std::nullopt;
  if (found->is_string()) return McpAcceptance{.digest = found->get<std::string>()};
  if (!found->is_object()) return std::nullopt;
  McpAcceptance record{.digest = text_member(*found, "digest")};
  if (record.digest.empty()) return std::nullopt;
  // Entries whose value is not a string are dropped, and anything but an object gives an empty
  // map.
  const auto text_map = [](const json::Json& value) {
    std::map<std::string, std::string> out;
    if (!value.is_object()) return out;
    for (const auto& [name, digest] : value.items())
      if (digest.is_string()) out.emplace(name, digest.get<std::string>());
    return out;
  };
  if (const auto servers = found->find("servers"); servers != found->end())
    record.servers = text_map(*servers);
  // Left unset when the member is absent, which differs from an empty map; mcp_acceptance keeps
  // that difference by writing the member only when it is set.
  if (const auto unconfined = found->find("unconfined"); unconfined != found->end())
    record.unconfined = text_map(*unconfined);
  return record;
}

std::string accepted_mcp_digest(const json::Json& user_settings, const fs::path& project_root) {
  const std::optional<McpAcceptance> record = accepted_mcp_record(user_settings, project_root);
  return record ? record->digest : "";
}

// Builds the change without applying it. Its path holds the same two keys that accepted_mcp_record
// looks up, the settings member and then the project key.
SettingChange mcp_acceptance(const fs::path& project_root, const McpAcceptance& acceptance) {
  json::Json value{{"digest", acceptance.digest}, {"servers", json::Json::object()}};
  for (const auto& [name, digest] : acceptance.servers)
    value["servers"][name] = digest;
  if (acceptance.unconfined) {
    value["unconfined"] = json::Json::object();
    for (const auto& [name, digest] : *acceptance.unconfined)
      value["unconfined"][name] = digest;
  }
  return {{std::string(kAcceptedMcpSettingsMember), mcp_project_key(project_root)},
          std::move(value)};
}

// Stores only the overall digest: the servers object is written empty, so no server has a digest
// of its own to compare with later.
SettingChange mcp_acceptance(const fs::path& project_root, std::string digest) {
  return mcp_acceptance(project_root, McpAcceptance{.digest = std::move(digest)});
}

// The hash covers the whole record, so an edit to an argument or an env value changes it as well.
// Its 64 digits are cut to the first 16, so digests must be compared at that length.
std::string mcp_server_digest(const json::Json& record) {
  return crypto::sha256_hex(json::dumps_compact(record, /*ensure_ascii=*/true))
      .substr(0, kServerDigestLength);
}

// Counts the marked servers first, because that decides the form of the list. With none marked,
// every server is described and there is no heading. With one new server out of three, the list
// has the heading "1 server is new or changed since your last yes:", that server's details, and
// "...and 2 others as you accepted them." Views for names not in servers have no effect.
std::vector<std::string> describe_mcp_servers(const json::Json& servers,
                                              const std::map<std::string, ServerView>& views) {
  std::size_t marked = 0;
  for (const auto& [name, record] : servers.items())
    if (view_of(views, name).mark != ServerMark::kNone) ++marked;
  std::vector<std::string> lines;
  if (marked > 0) {
    lines.push_back(count_of(marked, "server is", "servers are") +
                    " new or changed since your last yes:");
  }
  for (const auto& [name, record] : servers.items()) {
    const ServerView view = view_of(views, name);
    if (marked > 0 && view.mark == ServerMark::kNone) continue;
    // Any type other than "http", a missing one included, is described as stdio.
    const bool http = text_member(record, "type") == "http";
    // This line must be added before either describe function runs, since both extend the last
    // line.
    lines.push_back("  " + text::quote_unprintable_name(name) + (http ? " (http)" : " (stdio)") +
                    std::string(mark_text(view.mark)) + ": ");
    if (http) {
      describe_http(lines, record);
    } else {
      describe_stdio(lines, record, view);
    }
  }
  if (marked > 0 && marked < servers.size()) {
    lines.push_back("  ...and " + count_of(servers.size() - marked, "other server", "others") +
                    " as you accepted them.");
  }
  return lines;
}

}  // namespace vilmep::config
