#include "base/git/config_redaction.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include "base/process/passed_environment.hpp"
#include "base/text/pystr.hpp"
#include "base/text/secret_names.hpp"
#include "base/text/url_credentials.hpp"

namespace git {

namespace {

// The keys code that is not trusted with secrets may see: "section.key" for a key of a section
// without a subsection, "section.*.key" for one of any subsection, and "*" for every key. What
// git needs to read the repository, its remotes, branches and submodules, and to check files out
// and compare them as the user's git does; never a credential helper, an alias (a command line),
// e-mail or signing settings, extra headers or cookie files.
constexpr std::string_view kShownKeys[] = {
    // The repository's layout and how files are checked out.
    "core.repositoryformatversion", "core.filemode", "core.bare", "core.logallrefupdates",
    "core.ignorecase", "core.precomposeunicode", "core.symlinks", "core.autocrlf", "core.eol",
    "core.safecrlf", "core.worktree", "core.sharedrepository", "core.quotepath", "core.abbrev",
    "core.compression", "core.loosecompression", "core.bigfilethreshold", "core.checkstat",
    "core.trustctime", "core.splitindex", "core.untrackedcache", "core.commentchar",
    "core.commentstring", "core.whitespace", "core.excludesfile", "core.attributesfile",
    "core.hookspath", "core.fsmonitor", "core.fsmonitorhookversion", "core.protecthfs",
    "core.protectntfs", "core.longpaths", "core.preloadindex", "core.multipackindex",
    "core.commitgraph", "core.deltabasecachelimit", "core.packedgitlimit",
    "core.packedgitwindowsize", "core.filesreflocktimeout", "core.packedrefstimeout",
    "core.sparsecheckout", "core.sparsecheckoutcone", "core.warnambiguousrefs", "core.notesref",
    "core.checkroundtripencoding", "core.fsync", "core.fsyncmethod", "extensions.*", "index.*",
    "feature.*", "gc.*", "pack.*", "repack.*", "splitindex.*", "maintenance.*", "maintenance.*.*",
    "safe.directory", "init.defaultbranch", "include.path", "includeif.*.path",
    // Remotes, branches and submodules: where they lead, without credentials.
    "remote.pushdefault", "remote.*.url", "remote.*.pushurl", "remote.*.fetch", "remote.*.push",
    "remote.*.mirror", "remote.*.tagopt", "remote.*.prune", "remote.*.prunetags",
    "remote.*.promisor", "remote.*.partialclonefilter", "remote.*.skipdefaultupdate",
    "remote.*.skipfetchall", "remote.*.followremotehead", "branch.autosetupmerge",
    "branch.autosetuprebase", "branch.sort", "branch.*.remote", "branch.*.pushremote",
    "branch.*.merge", "branch.*.rebase", "branch.*.mergeoptions", "branch.*.description",
    "submodule.recurse", "submodule.active", "submodule.fetchjobs", "submodule.alternatelocation",
    "submodule.alternateerrorstrategy", "submodule.propagatebranches", "submodule.*.url",
    "submodule.*.path", "submodule.*.update", "submodule.*.branch", "submodule.*.active",
    "submodule.*.fetchrecursesubmodules", "submodule.*.ignore", "submodule.*.shallow",
    "url.*.insteadof", "url.*.pushinsteadof", "worktree.guessremote", "checkout.defaultremote",
    "checkout.workers", "checkout.guess", "clone.defaultremotename", "protocol.version",
    "protocol.allow", "protocol.*.allow",
    // Who commits (tests that commit need a name).
    "user.name", "user.email", "user.useconfigonly", "author.name", "author.email",
    "committer.name", "committer.email",
    // How commands behave.
    "pull.rebase", "pull.ff", "pull.twohead", "pull.octopus", "push.default",
    "push.autosetupremote", "push.followtags", "push.recursesubmodules", "fetch.prune",
    "fetch.prunetags", "fetch.recursesubmodules", "fetch.writecommitgraph", "fetch.fsckobjects",
    "fetch.parallel", "fetch.negotiationalgorithm", "fetch.showforcedupdates", "fetch.unpacklimit",
    "fetch.output", "transfer.fsckobjects", "transfer.unpacklimit", "merge.ff",
    "merge.conflictstyle", "merge.renames", "merge.renamelimit", "merge.directoryrenames",
    "merge.log", "merge.stat", "merge.verbosity", "merge.autostash", "merge.*.name",
    "merge.*.driver", "merge.*.recursive", "rebase.autosquash", "rebase.autostash",
    "rebase.updaterefs", "rebase.stat", "rebase.abbreviatecommands", "rebase.missingcommitscheck",
    "rebase.backend", "rebase.rebasemerges", "diff.renames", "diff.algorithm",
    "diff.mnemonicprefix", "diff.noprefix", "diff.submodule", "diff.relative", "diff.renamelimit",
    "diff.context", "diff.interhunkcontext", "diff.indentheuristic", "diff.colormoved",
    "diff.ignoresubmodules", "diff.statgraphwidth", "diff.wserrorhighlight",
    "diff.suppressblankempty", "diff.orderfile", "diff.dirstat", "diff.*.textconv", "diff.*.binary",
    "diff.*.xfuncname", "diff.*.funcname", "diff.*.wordregex", "diff.*.cachetextconv",
    "filter.*.clean", "filter.*.smudge", "filter.*.process", "filter.*.required",
    "status.showuntrackedfiles", "status.submodulesummary", "status.relativepaths", "status.short",
    "status.branch", "status.showstash", "status.aheadbehind", "status.renames",
    "status.renamelimit", "log.date", "log.decorate", "log.follow", "log.showroot",
    "log.abbrevcommit", "log.mailmap", "log.excludedecoration", "log.initialdecorationset",
    "commit.cleanup", "commit.verbose", "commit.status", "commit.gpgsign", "tag.sort",
    "tag.gpgsign", "tag.forcesignannotated", "rerere.enabled", "rerere.autoupdate",
    "apply.whitespace", "apply.ignorewhitespace", "am.threeway", "blame.ignorerevsfile",
    "blame.markignoredlines", "blame.markunblamablelines", "grep.*", "color.*", "color.*.*",
    "column.*", "advice.*", "receive.advertiseatomic", "receive.advertisepushoptions",
    "receive.autogc", "receive.certnonceslop", "receive.denycurrentbranch",
    "receive.denydeletecurrent", "receive.denydeletes", "receive.denynonfastforwards",
    "receive.fsckobjects", "receive.hiderefs", "receive.keepalive", "receive.maxinputsize",
    "receive.procreceiverefs", "receive.shallowupdate", "receive.unpacklimit",
    "receive.updateserverinfo",
    // Large files, and how git reaches hosts (addresses without credentials).
    "lfs.url", "lfs.pushurl", "lfs.fetchinclude", "lfs.fetchexclude", "lfs.repositoryformatversion",
    "lfs.locksverify", "lfs.concurrenttransfers", "lfs.fetchrecentalways",
    "lfs.setlockablereadonly", "lfs.skipdownloaderrors", "lfs.allowincompletepush", "lfs.storage",
    "lfs.*.access", "lfs.*.locksverify", "http.sslverify", "http.sslcainfo", "http.sslcapath",
    "http.sslbackend", "http.version", "http.postbuffer", "http.lowspeedlimit", "http.lowspeedtime",
    "http.proxy", "http.followredirects", "http.*.sslverify", "http.*.sslcainfo", "http.*.proxy"};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_shown_key(const std::string& section, const std::optional<std::string>& subsection,
                  const std::string& key) {
  const std::string stem = subsection ? section + ".*." : section + ".";
  return std::any_of(std::begin(kShownKeys), std::end(kShownKeys), [&](std::string_view shown) {
    return shown == stem + key || shown == stem + "*";
  });
}

// One line of a settings file or one key of it, as git reads it.
struct Item {
  bool header = false;
  std::string section;                    // lower case
  std::optional<std::string> subsection;  // as written (lower case in the old "[a.b]" form)
  std::string key;                        // as written
  std::optional<std::string> value;       // none: a key alone (true)
};

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Parses a settings file as git's own reader does; none where git would refuse it.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
  }

  std::optional<std::vector<Item>> read() {
    std::vector<Item> items;
    std::string section;
    std::optional<std::string> subsection;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n' || is_blank(c)) {
        ++at_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        ++at_;
        if (!read_header(section, subsection)) return std::nullopt;
        items.push_back({.header = true, .section = section, .subsection = subsection});
      } else if (std::isalpha(static_cast<unsigned char>(c))) {
        if (section.empty()) return std::nullopt;  // a key before any section
        Item item{.section = section, .subsection = subsection};
        if (!read_key(item)) return std::nullopt;
        items.push_back(std::move(item));
      } else {
        return std::nullopt;
      }
    }
    return items;
  }

 private:
  void skip_line() {
    while (at_ < text_.size() && text_[at_] != '\n')
      ++at_;
  }

  bool read_header(std::string& section, std::optional<std::string>& subsection) {
    std::string name;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) ||
                                  text_[at_] == '-' || text_[at_] == '.'))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(text_[at_++])));
    if (name.empty() || at_ >= text_.size()) return false;
    subsection.reset();
    if (text_[at_] == ']') {
      ++at_;
      const std::size_t dot = name.find('.');
      if (dot == 0 || dot + 1 == name.size()) return false;
      if (dot != std::string::npos) {
        subsection = name.substr(dot + 1);
        name.resize(dot);
      }
      section = name;
      return true;
    }
    if (!is_blank(text_[at_]) || name.find('.') != std::string::npos) return false;
    while (at_ < text_.size() && is_blank(text_[at_]))
      ++at_;
    if (at_ >= text_.size() || text_[at_++] != '"') return false;
    std::string sub;
    while (at_ < text_.size() && text_[at_] != '"') {
      char c = text_[at_++];
      if (c == '\n') return false;
      if (c == '\\') {
        if (at_ >= text_.size() || text_[at_] == '\n') return false;
        c = text_[at_++];
      }
      sub += c;
    }
    if (at_ >= text_.size()) return false;
    ++at_;  // the closing quote
    if (at_ >= text_.size() || text_[at_++] != ']') return false;
    section = name;
    subsection = std::move(sub);
    return true;
  }

  bool read_key(Item& item) {
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '-'))
      item.key += text_[at_++];
    while (at_ < text_.size() && is_blank(text_[at_]))
      ++at_;
    if (at_ >= text_.size() || text_[at_] == '\n') return true;
    if (text_[at_] == '#' || text_[at_] == ';') {
      skip_line();
      return true;
    }
    if (text_[at_++] != '=') return false;
    return read_value(item);
  }

  // A value up to its line's end, as git reads it: blanks around it dropped and those inside
  // made single spaces, quotes removed, escapes applied, a comment outside quotes left out, a
  // final backslash continuing it on the next line.
  bool read_value(Item& item) {
    std::string value;
    bool quoted = false;
    bool comment = false;
    std::size_t spaces = 0;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '\n') {
        if (quoted) return false;
        item.value = std::move(value);
        return true;
      }
      if (comment) continue;
      if (!quoted && is_blank(c)) {
        if (!value.empty()) ++spaces;
        continue;
      }
      if (!quoted && (c == '#' || c == ';')) {
        comment = true;
        continue;
      }
      value.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        if (at_ >= text_.size()) return false;
        const char next = text_[at_++];
        switch (next) {
          case '\n':
            continue;
          case 't':
            value += '\t';
            break;
          case 'b':
            value += '\b';
            break;
          case 'n':
            value += '\n';
            break;
          case '\\':
          case '"':
            value += next;
            break;
          default:
            return false;
        }
        continue;
      }
      if (c == '"') {
        quoted = !quoted;
        continue;
      }
      value += c;
    }
    if (quoted) return false;
    item.value = std::move(value);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// A value as git writes it: quoted where blanks at its ends or a comment sign would change it,
// with its escapes.
std::string written_value(const std::string& value) {
  bool quote = value.empty() || is_blank(value.front()) || is_blank(value.back());
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '#':
      case ';':
        quote = true;
        out += c;
        break;
      default:
        out += c;
    }
  }
  return quote ? "\"" + out + "\"" : out;
}

std::string written_subsection(const std::string& subsection) {
  std::string out;
  for (const char c : subsection) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One line of a settings file, without its line break.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl > 0 && text[nl - 1] == '\r' ? nl - 1 : nl));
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

std::size_t skip_blanks(std::string_view line, std::size_t at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
    ++at;
  return at;
}

// A section header at `at`: its name in lower case, and where the text after its "]" begins.
std::optional<std::pair<std::string, std::size_t>> section_header(std::string_view line,
                                                                  std::size_t at) {
  if (at >= line.size() || line[at] != '[') return std::nullopt;
  std::size_t name_end = at + 1;
  while (name_end < line.size() && line[name_end] != ']' && line[name_end] != '.' &&
         line[name_end] != '"' && line[name_end] != ' ' && line[name_end] != '\t')
    ++name_end;
  bool quoted = false;
  for (std::size_t i = name_end; i < line.size(); ++i) {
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

// A "key = value" at `at`: the key in lower case and where its value begins (after the "=").
std::optional<std::pair<std::string, std::size_t>> key_line(std::string_view line, std::size_t at) {
  std::size_t i = at;
  while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '-'))
    ++i;
  if (i == at) return std::nullopt;
  const std::string key = lower(line.substr(at, i - at));
  i = skip_blanks(line, i);
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  return std::make_pair(key, i + 1);
}

// A value as git reads it, on one line: quotes removed, escapes applied, a comment outside
// quotes dropped, blanks around it trimmed.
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
      if (out.empty() && !quoted && (c == ' ' || c == '\t')) continue;
      out += c;
      if (quoted || (c != ' ' && c != '\t')) kept = out.size();
    }
  }
  out.resize(kept);
  return out;
}

// Calls `on_value(section, key, value)` (section and key in lower case) for every key with a
// value: as git reads them where git reads the file (a value continued over lines included), else
// leniently, line by line (what git would refuse is still looked through: the files a setting
// names are found whatever else the file holds).
template <typename OnValue>
void for_each_value(std::string_view text, OnValue on_value) {
  if (const std::optional<std::vector<Item>> items = ConfigReader(text).read()) {
    for (const Item& item : *items)
      if (!item.header && item.value) on_value(item.section, lower(item.key), *item.value);
    return;
  }
  const std::vector<std::string_view> lines = split_lines(text);
  std::string section;
  bool continued = false;
  for (const std::string_view line : lines) {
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
      on_value(section, key->first, unquoted_value(line.substr(key->second)));
      continued = continues(line);
    }
  }
}

// The words of a helper's command line: split at blanks and at the shell's separators, each
// without its quotes.
std::vector<std::string> helper_words(const std::string& value) {
  std::string spaced;
  for (const char c : value)
    spaced += std::string_view(";&|(){}").find(c) != std::string_view::npos ? ' ' : c;
  std::vector<std::string> words;
  for (std::string word : text::split(spaced)) {
    std::erase(word, '"');
    std::erase(word, '\'');
    if (!word.empty() && word.front() == '!') word.erase(0, 1);
    if (!word.empty()) words.push_back(std::move(word));
  }
  return words;
}

// Keys whose values are command lines git runs: a filter's, a textconv, a merge driver, the
// file-system monitor.
bool is_command_key(const Item& item, const std::string& key) {
  if (!item.subsection) return item.section == "core" && key == "fsmonitor";
  if (item.section == "filter") return key == "clean" || key == "smudge" || key == "process";
  return (item.section == "diff" && key == "textconv") ||
         (item.section == "merge" && key == "driver");
}

// Whether a command line carries a secret: a value that looks like a key
// (process::looks_like_key_value: "PASSWORD=x cmd", "--password=x", an address with one), an
// option whose last word names a secret followed by its value ("-pass X", "--api-key X",
// "--passphrase X"), or one of openssl's "pass:X" arguments.
bool carries_secret(const std::string& line) {
  if (process::looks_like_key_value(line)) return true;
  for (std::string word : helper_words(line)) {
    if (word.starts_with("pass:")) return true;
    if (!word.starts_with('-')) continue;
    word.erase(0, word.find_first_not_of('-'));
    word = word.substr(0, word.find('='));
    const std::size_t last = word.find_last_of("-_.");
    if (text::is_secret_word(last == std::string::npos ? word : word.substr(last + 1))) return true;
  }
  return false;
}

// The value of a shown key as code not trusted with secrets may see it; none when the key is
// left out for what its value holds. A command line that carries a secret goes whole (git then
// runs no such filter or textconv, as for a repository without the setting); a proxy loses its
// user part however it is written.
std::optional<std::string> shown_value(const Item& item, const std::string& key,
                                       const std::string& value) {
  if (is_command_key(item, key) && carries_secret(value)) return std::nullopt;
  if (item.section == "http" && key == "proxy") return text::without_login(value);
  return text::without_url_secrets(value);
}

}  // namespace

std::optional<std::string> shown_config(std::string_view text) {
  const std::optional<std::vector<Item>> items = ConfigReader(text).read();
  if (!items) return std::nullopt;
  std::string out;
  for (const Item& item : *items) {
    if (item.header) {
      out += "[" + item.section;
      if (item.subsection)
        out += " \"" + written_subsection(text::without_url_secrets(*item.subsection)) + "\"";
      out += "]\n";
      continue;
    }
    const std::string key = lower(item.key);
    if (!is_shown_key(item.section, item.subsection, key)) continue;
    std::optional<std::string> value;
    if (item.value) {
      value = shown_value(item, key, *item.value);
      if (!value) continue;
    }
    out += "\t" + item.key;
    if (value) out += " = " + written_value(*value);
    out += "\n";
  }
  return out;
}

std::string shown_legacy_remote(std::string_view text, LegacyRemote kind) {
  std::string out;
  for (const std::string_view line : split_lines(text)) {
    if (kind == LegacyRemote::kBranches) {
      out = text::without_url_secrets(text::strip(std::string(line))) + "\n";
      break;
    }
    for (std::string_view field : {"URL:", "Push:", "Pull:"}) {
      if (!line.starts_with(field)) continue;
      out += std::string(field) + " " +
             text::without_url_secrets(text::strip(std::string(line.substr(field.size())))) + "\n";
    }
  }
  return out;
}

std::vector<std::string> config_include_paths(std::string_view text) {
  std::vector<std::string> paths;
  for_each_value(text,
                 [&](const std::string& section, const std::string& key, const std::string& value) {
                   if ((section == "include" || section == "includeif") && key == "path")
                     paths.push_back(value);
                 });
  return paths;
}

std::vector<std::string> config_credential_stores(std::string_view text) {
  std::vector<std::string> stores;
  for_each_value(text,
                 [&](const std::string& section, const std::string& key, const std::string& value) {
                   if (section != "credential" || key != "helper") return;
                   const std::vector<std::string> words = helper_words(value);
                   // The store is named "store" as the helper's first word, or by its program's
                   // name wherever the line calls it (a wrapper, a shell function).
                   bool store = !words.empty() && words.front() == "store";
                   bool named = false;
                   for (std::size_t i = 0; i < words.size(); ++i) {
                     if (words[i].ends_with("credential-store")) store = true;
                     if (!store) continue;
                     if (words[i].starts_with("--file=")) {
                       stores.push_back(words[i].substr(7));
                       named = true;
                     } else if (words[i] == "--file" && i + 1 < words.size()) {
                       stores.push_back(words[i + 1]);
                       named = true;
                     }
                   }
                   if (store && !named) stores.emplace_back("~/.git-credentials");
                 });
  return stores;
}

std::vector<std::string> config_cookie_files(std::string_view text) {
  std::vector<std::string> files;
  for_each_value(text,
                 [&](const std::string& section, const std::string& key, const std::string& value) {
                   if (section == "http" && key == "cookiefile" && !value.empty())
                     files.push_back(value);
                 });
  return files;
}

}  // namespace git
