#include "base/git/config_redaction.hpp"

#include <cctype>
#include <optional>

#include "base/text/pystr.hpp"
#include "base/text/url_credentials.hpp"

namespace git {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// One line of a settings file, without its line break.
struct Line {
  std::string_view text;
  std::string_view end;  // "\n", "\r\n" or "" at the end of the file
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({text, ""});
      break;
    }
    std::size_t cut = nl > 0 && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({text.substr(0, cut), text.substr(cut, nl + 1 - cut)});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Whether the value on `line` goes on to the next line (an odd run of final backslashes).
bool continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\')
    ++n;
  return n % 2 == 1;
}

// A section header at the start of `rest` (after blanks): its name in lower case, and where the
// text after its "]" begins. None when `rest` holds no header.
std::optional<std::pair<std::string, std::size_t>> section_header(std::string_view line,
                                                                  std::size_t at) {
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  std::size_t i = at + 1;
  std::size_t name_end = i;
  while (name_end < line.size() && line[name_end] != ']' && line[name_end] != '.' &&
         line[name_end] != '"' && !is_blank(line[name_end]))
    ++name_end;
  bool quoted = false;
  for (i = name_end; i < line.size(); ++i) {
    if (quoted && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && line[i] == ']') {
      return std::make_pair(lower(line.substr(at + 1, name_end - at - 1)), i + 1);
    }
  }
  return std::nullopt;
}

// A "key = value" at `at` (after blanks): the key in lower case and where its value begins
// (after the "="); none when there is no key, or no "=".
std::optional<std::pair<std::string, std::size_t>> key_line(std::string_view line, std::size_t at) {
  std::size_t i = at;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-'))
    ++i;
  if (i == at) return std::nullopt;
  const std::string key = lower(line.substr(at, i - at));
  while (i < line.size() && is_blank(line[i]))
    ++i;
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  return std::make_pair(key, i + 1);
}

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && is_blank(line[at]))
    ++at;
  return at;
}

// A value as git reads it: quotes removed, escapes applied, a comment outside quotes dropped,
// blanks around it trimmed.
std::string unquoted_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  std::size_t kept = 0;  // out's length up to its last character that is not a blank outside quotes
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\\' && i + 1 < raw.size()) {
      const char next = raw[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
      kept = out.size();
    } else if (c == '"') {
      quoted = !quoted;
      kept = out.size();
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      if (out.empty() && !quoted && is_blank(c)) continue;
      out += c;
      if (quoted || !is_blank(c)) kept = out.size();
    }
  }
  out.resize(kept);
  return out;
}

// Calls `on_key(section, key, line, value_start)` for every key line with a value.
template <typename OnKey>
void for_each_key(const std::vector<Line>& lines, OnKey on_key) {
  std::string section;
  bool continued = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n].text;
    if (continued) {
      continued = continues(line);
      continue;
    }
    std::size_t at = skip_blanks(line, 0);
    if (auto header = section_header(line, at)) {
      section = header->first;
      at = skip_blanks(line, header->second);
    }
    if (auto key = key_line(line, at)) {
      on_key(section, key->first, n, key->second);
      continued = continues(line);
    }
  }
}

}  // namespace

std::string redacted_config(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  // The lines to cut after their value's start: extraHeader values and what continues them.
  std::vector<std::optional<std::size_t>> cut(lines.size());
  for_each_key(lines, [&](const std::string& section, const std::string& key, std::size_t n,
                          std::size_t value) {
    if (section != "http" || key != "extraheader") return;
    cut[n] = value;
    for (std::size_t m = n; m + 1 < lines.size() && continues(lines[m].text); ++m)
      cut[m + 1] = 0;
  });
  std::string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (cut[n] && *cut[n] == 0) continue;  // a continued value, gone with its key
    const std::string_view kept = cut[n] ? lines[n].text.substr(0, *cut[n]) : lines[n].text;
    out += text::without_url_credentials(kept);
    out += lines[n].end;
  }
  return out;
}

std::vector<std::string> config_include_paths(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  std::vector<std::string> paths;
  for_each_key(lines, [&](const std::string& section, const std::string& key, std::size_t n,
                          std::size_t value) {
    if ((section == "include" || section == "includeif") && key == "path")
      paths.push_back(unquoted_value(lines[n].text.substr(value)));
  });
  return paths;
}

std::vector<std::string> config_credential_stores(std::string_view text) {
  const std::vector<Line> lines = split_lines(text);
  std::vector<std::string> stores;
  for_each_key(lines, [&](const std::string& section, const std::string& key, std::size_t n,
                          std::size_t value) {
    if (section != "credential" || key != "helper") return;
    const std::vector<std::string> words = text::split(unquoted_value(lines[n].text.substr(value)));
    if (words.empty()) return;
    const std::string& helper = words.front();
    if (helper != "store" && !helper.ends_with("credential-store")) return;
    std::string file = "~/.git-credentials";
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with("--file=")) file = words[i].substr(7);
      if (words[i] == "--file" && i + 1 < words.size()) file = words[i + 1];
    }
    stores.push_back(file);
  });
  return stores;
}

}  // namespace git
