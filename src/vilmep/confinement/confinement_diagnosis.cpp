#include "vilmep/confinement/confinement_diagnosis.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files/files.hpp"
#include "base/process/program_lookup.hpp"

#include "vilmep/confinement/confined_folders.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/toolchain_settings.hpp"
#include "vilmep/env.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace {

// Paths and program names examined in one output at most: each costs a few system calls.
constexpr std::size_t kMaxPaths = 200;
// Lines above a "Read-only file system" line that may name the path (a cause printed below its
// error, as cargo does).
constexpr std::size_t kLinesAbove = 3;

constexpr std::string_view kMissing = "no such file or directory";
constexpr std::string_view kReadOnly = "read-only file system";
constexpr std::array<std::string_view, 3> kNotFound = {": command not found", ": not found",
                                                       ": Command not found"};
// How a program says it could not reach the network, in lower case: the forms of C's resolver,
// Go, Node (its own and undici's, which its fetch prints among the "cause" lines), Rust and
// cargo, Python and curl, matched in any case.
enum class Unreached {
  kLookup,       // a name not resolved: no network, or only this machine's
  kUnreachable,  // no route: the same
  kRefused,      // a refused connection: where this machine's ports are not reached (with them,
                 // a port here may be closed)
};
struct NetworkPhrase {
  std::string_view lower;
  Unreached kind;
};
constexpr std::array<NetworkPhrase, 19> kNetworkPhrases = {{
    {"name or service not known", Unreached::kLookup},
    {"temporary failure in name resolution", Unreached::kLookup},
    {"could not resolve host", Unreached::kLookup},
    {"couldn't resolve host", Unreached::kLookup},
    {"no address associated with hostname", Unreached::kLookup},
    {"failed to lookup address information", Unreached::kLookup},
    {"getaddrinfo enotfound", Unreached::kLookup},
    {"eai_again", Unreached::kLookup},
    {"no such host", Unreached::kLookup},
    {"server misbehaving", Unreached::kLookup},
    {"network is unreachable", Unreached::kUnreachable},
    {"enetunreach", Unreached::kUnreachable},
    {"spurious network error", Unreached::kUnreachable},
    {"ehostunreach", Unreached::kUnreachable},
    {"und_err_connect_timeout", Unreached::kUnreachable},
    {"connect timeout error", Unreached::kUnreachable},
    {"connection refused", Unreached::kRefused},
    {"econnrefused", Unreached::kRefused},
    {"couldn't connect to server", Unreached::kRefused},
}};

// Files a confined command may need to write outside the project, and how the user makes the
// write unneeded.
struct KnownFile {
  std::string_view name;
  std::string_view remedy;  // {} is the folder that holds the file
};
constexpr std::array<KnownFile, 1> kKnownFiles = {{
    {"Cargo.lock",
     "run `cargo generate-lockfile` once in your shell in {}, or commit the file, and they then "
     "only read it"},
}};

// Folders whose contents the user's own tools later build or run (the packages a registry
// fetched): a confined command is never told to write them; the fetch is the user's own, in their
// shell. Each is found by the names it ends with, wherever the tool's home lies.
struct RegistryFolder {
  std::array<std::string_view, 3> names;  // the folder's last names, "" where fewer
  std::string_view what;
  std::string_view fetch;
};
constexpr std::array<RegistryFolder, 3> kRegistryFolders = {{
    {{".cargo", "registry", ""}, "cargo's registry", "cargo fetch"},
    {{".cargo", "git", ""}, "cargo's git checkouts", "cargo fetch"},
    {{"go", "pkg", "mod"}, "Go's module cache", "go mod download"},
}};

// kOwn: a folder of the command's own (its temporary files): what it misses there it made.
enum class Seen { kNot, kOwn, kRead, kWritten };

std::string settings_place() {
  return fmt::format("the \"confinement\" settings of ~/{}", USER_SETTINGS_FILE);
}

// How `path` (absolute, lexically normal) shows inside: as the deepest folder mount that holds
// it (a later mount at the same folder wins, as the mounts are made).
Seen seen_inside(const process::Confinement& c, const fs::path& path) {
  std::size_t depth = 0;
  bool held = false;
  Seen seen = Seen::kNot;
  auto consider = [&](const std::string& folder, Seen as) {
    if (folder.empty() || !files::is_within(path, fs::path(folder).lexically_normal())) return;
    if (held && folder.size() < depth) return;
    held = true;
    depth = folder.size();
    seen = as;
  };
  for (const std::string& folder : c.read_folders)
    consider(folder, Seen::kRead);
  for (const std::string& folder : c.private_folders)
    consider(folder, Seen::kOwn);
  for (const std::string& folder : c.write_folders)
    consider(folder, Seen::kWritten);
  for (const process::Bind& bind : c.bound_folders)
    consider(bind.path, bind.source == bind.path ? Seen::kWritten : Seen::kNot);
  consider(c.work_folder, Seen::kWritten);
  return seen;
}

// What the command could reach at `path` as written and at its real path, whichever shows more;
// none for a path under a hidden one or in the kernel's own folders, which nothing lets in, and
// for one in the command's own folders.
std::optional<Seen> best_seen(const process::Confinement& c, const fs::path& path) {
  for (std::string_view own : {"/proc", "/dev", "/sys"})
    if (files::is_within(path, own)) return std::nullopt;
  std::vector<fs::path> forms{path};
  try {
    forms.push_back(files::real_path(path));
  } catch (const std::exception&) {
  }
  Seen best = Seen::kNot;
  for (const fs::path& form : forms) {
    for (const std::string& hidden : c.hidden)
      if (files::is_within(form, fs::path(hidden).lexically_normal())) return std::nullopt;
    const Seen seen = seen_inside(c, form);
    if (seen == Seen::kOwn) return std::nullopt;
    if (static_cast<int>(seen) > static_cast<int>(best)) best = seen;
  }
  return best;
}

bool outside_project(const process::Confinement& c, const fs::path& path) {
  if (c.work_folder.empty()) return true;
  const fs::path work = fs::path(c.work_folder).lexically_normal();
  if (files::is_within(path, work)) return false;
  try {
    return !files::is_within(files::real_path(path), files::real_path(work));
  } catch (const std::exception&) {
    return true;
  }
}

bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Where `text` holds `lower_needle` (lower-case ASCII) in any ASCII case; npos where it does not.
std::size_t find_folded(std::string_view text, std::string_view lower_needle) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (text.size() < lower_needle.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + lower_needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_needle.size() && lower(text[i + k]) == lower_needle[k])
      ++k;
    if (k == lower_needle.size()) return i;
  }
  return std::string_view::npos;
}

bool contains_folded(std::string_view line, std::string_view lower_needle) {
  return find_folded(line, lower_needle) != std::string_view::npos;
}

bool path_start_boundary(std::string_view line, std::size_t i) {
  if (i == 0) return true;
  const unsigned char before = static_cast<unsigned char>(line[i - 1]);
  return before >= 0x80 || std::string_view(" \t'\"`(<[=:,").find(static_cast<char>(before)) !=
                               std::string_view::npos;
}

// The absolute paths a line names: words that start with one "/" after a blank, a quote or a
// punctuation mark, up to a blank or a closing mark; a trailing ":" or "." is left off.
std::vector<fs::path> absolute_paths(std::string_view line) {
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '/' || !path_start_boundary(line, i)) continue;
    if (i + 1 < line.size() && line[i + 1] == '/') continue;  // "//": an address, no path
    std::size_t end = i;
    while (end < line.size()) {
      const unsigned char c = static_cast<unsigned char>(line[end]);
      if (std::string_view(" \t'\"`)>],;").find(static_cast<char>(c)) != std::string_view::npos)
        break;
      if (line.compare(end, 3, "\xE2\x80\x99") == 0 || line.compare(end, 3, "\xE2\x80\x9D") == 0)
        break;  // a closing curly quote
      ++end;
    }
    std::string_view word = line.substr(i, end - i);
    while (word.size() > 1 && (word.back() == ':' || word.back() == '.'))
      word.remove_suffix(1);
    if (word.find('\0') == std::string_view::npos)
      paths.emplace_back(fs::path(std::string(word)).lexically_normal());
    i = end;
  }
  return paths;
}

bool is_program_word(std::string_view word) {
  if (word.empty() || word.size() > 255) return false;
  for (const char c : word) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-' || c == '+';
    if (!plain) return false;
  }
  return word != "." && word != "..";
}

// The program names a line says the shell could not find: the word before ": not found" (dash,
// make) or ": command not found" (bash); a quoted bare word on a "No such file or directory"
// line (env, exec, a subprocess).
std::vector<std::string> missing_programs(std::string_view line) {
  std::vector<std::string> words;
  for (std::string_view marker : kNotFound) {
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t start = at;
    while (start > 0 && line[start - 1] != ' ' && line[start - 1] != ':' && line[start - 1] != '\t')
      --start;
    std::string_view word = line.substr(start, at - start);
    if (word.size() >= 2 && (word.front() == '\'' || word.front() == '"') &&
        word.back() == word.front())
      word = word.substr(1, word.size() - 2);
    if (is_program_word(word)) words.emplace_back(word);
  }
  if (contains_folded(line, kMissing)) {
    for (std::size_t open = line.find_first_of("'\""); open != std::string_view::npos;
         open = line.find_first_of("'\"", open + 1)) {
      const std::size_t close = line.find(line[open], open + 1);
      if (close == std::string_view::npos) break;
      const std::string_view word = line.substr(open + 1, close - open - 1);
      if (is_program_word(word)) words.emplace_back(word);
      open = close;
    }
  }
  return words;
}

std::optional<std::string> missing_program_cause(const std::vector<std::string_view>& lines,
                                                 const process::Confinement& c, const fs::path& cwd,
                                                 std::size_t& budget) {
  std::set<std::string> tried;
  for (std::string_view line : lines) {
    for (const std::string& word : missing_programs(line)) {
      if (!tried.insert(word).second) continue;
      if (budget == 0) return std::nullopt;
      --budget;
      const std::optional<fs::path> found = process::find_runnable_program(word, cwd);
      if (!found) continue;
      const fs::path program = fs::absolute(*found).lexically_normal();
      const std::optional<Seen> seen = best_seen(c, program);
      if (!seen || *seen != Seen::kNot) continue;
      return fmt::format(
          "it could not find `{}`, which is {} on your PATH, in a folder confined commands do "
          "not see; a folder of programs named in \"{}\" in {} lets them run what it holds "
          "(never the home folder or a folder that holds it)",
          word, shown_path(program.string()), kReadFoldersSetting, settings_place());
    }
  }
  return std::nullopt;
}

// The registry folder that holds `path`, and the folder itself; none when none does.
std::optional<std::pair<const RegistryFolder*, fs::path>> registry_holding(const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& name : path)
    names.push_back(name.string());
  for (const RegistryFolder& registry : kRegistryFolders) {
    std::size_t count = 0;
    while (count < registry.names.size() && !registry.names[count].empty())
      ++count;
    for (std::size_t at = 0; at + count <= names.size(); ++at) {
      if (!std::equal(registry.names.begin(), registry.names.begin() + count, names.begin() + at))
        continue;
      fs::path folder;
      for (std::size_t i = 0; i < at + count; ++i)
        folder /= names[i];
      return std::make_pair(&registry, folder);
    }
  }
  return std::nullopt;
}

// What to say of `path`, which a confined command may not write: a registry's folder is never
// offered to be written (what lands there, the user's own tools later build and run): its fetch
// is named, to run in the user's shell in `cwd`, and a toolchain folder of the home folder `home`
// (~/.rustup, ~/.pyenv) is left to the user's shell too; a file is named as one, since
// "write_folders" holds folders; a file of a known kind gets its own remedy.
std::string unwritable_clause(const fs::path& path, const fs::path& cwd, const fs::path& home) {
  if (const auto registry = registry_holding(path)) {
    return fmt::format(
        "it could not write {}, in {} ({}), which confined commands only read: your own tools "
        "later build and run what lands there, so it is never made writable to them; run `{}` "
        "once in your shell in {}, and they then read what it fetched",
        shown_path(path.string()), registry->first->what, shown_path(registry->second.string()),
        registry->first->fetch, shown_path(cwd.string()));
  }
  if (const std::optional<fs::path> toolchain = home_toolchain_holding(home, path)) {
    return fmt::format(
        "it could not write {}, in your toolchain folder {}, which confined commands only read: "
        "your own tools run what it holds, so it is never made writable to them; do that step "
        "once in your shell",
        shown_path(path.string()), shown_path(toolchain->string()));
  }
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  const KnownFile* known = nullptr;
  for (const KnownFile& file : kKnownFiles)
    if (path.filename() == file.name) known = &file;
  const bool is_file = known != nullptr || (!ec && fs::exists(status) && !fs::is_directory(status));
  if (!is_file) {
    return fmt::format(
        "it could not write {}, which confined commands may not write; \"{}\" in {} lets them "
        "write it",
        shown_path(path.string()), kWriteFoldersSetting, settings_place());
  }
  const std::string folder = shown_path(path.parent_path().string());
  const std::string remedy =
      known ? fmt::format(fmt::runtime(known->remedy), folder)
            : fmt::format(
                  "write it once in your shell, or name the folder that holds it ({}) in "
                  "\"{}\" in {}",
                  folder, kWriteFoldersSetting, settings_place());
  return fmt::format(
      "it could not write the file {}, which confined commands may not write (\"{}\" lets them "
      "write folders, not files): {}",
      shown_path(path.string()), kWriteFoldersSetting, remedy);
}

// The home folder a confined command sees: the one its environment names, else this process's.
fs::path home_of(const process::Confinement& c) {
  for (const auto& [name, value] : c.env)
    if (name == "HOME") return value;
  const char* home = std::getenv("HOME");
  return home == nullptr ? fs::path() : fs::path(home);
}

std::optional<std::string> read_only_cause(const std::vector<std::string_view>& lines,
                                           const process::Confinement& c, const fs::path& cwd,
                                           std::size_t& budget) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!contains_folded(lines[i], kReadOnly)) continue;
    const std::size_t first = i > kLinesAbove ? i - kLinesAbove : 0;
    for (std::size_t j = i + 1; j-- > first;) {
      for (const fs::path& path : absolute_paths(lines[j])) {
        if (budget == 0) return std::nullopt;
        --budget;
        if (!outside_project(c, path)) continue;
        const std::optional<Seen> seen = best_seen(c, path);
        if (!seen || *seen == Seen::kWritten) continue;
        return unwritable_clause(path, cwd, home_of(c));
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> unseen_path_cause(const std::vector<std::string_view>& lines,
                                             const process::Confinement& c, std::size_t& budget) {
  for (std::string_view line : lines) {
    if (!contains_folded(line, kMissing)) continue;
    for (const fs::path& path : absolute_paths(line)) {
      if (budget == 0) return std::nullopt;
      --budget;
      if (!outside_project(c, path) || !exists_here(path)) continue;
      const std::optional<Seen> seen = best_seen(c, path);
      if (!seen || *seen != Seen::kNot) continue;
      return fmt::format(
          "it reached for {}, which exists outside the project but is not seen by confined "
          "commands; \"{}\" in {} lets them read it",
          shown_path(path.string()), kReadFoldersSetting, settings_place());
    }
  }
  return std::nullopt;
}

// Node's fetch when it could not connect, whatever the cause (undici's "TypeError: fetch
// failed"; the cause, when printed, follows in other lines).
constexpr std::string_view kFetchFailed = "fetch failed";

// The network phrase found in an output, as the output spells it, and its kind.
struct Said {
  std::string_view phrase;
  Unreached kind;
};

// The first network phrase in `lines` (the leftmost in its line), refused connections only when
// `refused`.
std::optional<Said> unreached_phrase(const std::vector<std::string_view>& lines, bool refused) {
  for (std::string_view line : lines) {
    std::optional<Said> first;
    for (const NetworkPhrase& phrase : kNetworkPhrases) {
      if (phrase.kind == Unreached::kRefused && !refused) continue;
      const std::size_t at = find_folded(line, phrase.lower);
      if (at != std::string_view::npos && (!first || line.data() + at < first->phrase.data()))
        first = Said{line.substr(at, phrase.lower.size()), phrase.kind};
    }
    if (first) return first;
  }
  return std::nullopt;
}

std::optional<std::string_view> fetch_failed(const std::vector<std::string_view>& lines) {
  for (std::string_view line : lines) {
    if (const std::size_t at = find_folded(line, kFetchFailed); at != std::string_view::npos)
      return line.substr(at, kFetchFailed.size());
  }
  return std::nullopt;
}

std::optional<std::string> network_cause(const std::vector<std::string_view>& lines,
                                         process::Network network) {
  if (network == process::Network::kHost) return std::nullopt;
  // A refused connection where this machine's ports are reached is a port here that is closed.
  const bool local_ports = process::reaches_host_loopback(network);
  const std::optional<Said> cause = unreached_phrase(lines, !local_ports);
  const std::optional<std::string_view> fetch = fetch_failed(lines);
  if (!cause && (!fetch || (local_ports && unreached_phrase(lines, true)))) return std::nullopt;
  std::string said;
  for (const std::optional<std::string_view>& part :
       {fetch, cause ? std::optional(cause->phrase) : std::nullopt}) {
    if (part) said += (said.empty() ? "\"" : ", \"") + std::string(*part) + "\"";
  }
  switch (network) {
    case process::Network::kOutside:
    case process::Network::kOutsideAndLoopback: {
      std::string text;
      if (cause && cause->kind == Unreached::kRefused) {
        text = fmt::format(
            "it could not reach a service of this machine ({}): with \"{}\": \"all\" confined "
            "commands reach the network only through vilmep's relay and never this machine's own "
            "services; \"all+loopback\" in {} lets the project's commands reach both",
            said, kNetworkSetting, settings_place());
      } else {
        text = fmt::format(
            "it could not reach the network ({}): confined commands reach it only through "
            "vilmep's relay, the proxy their proxy variables (https_proxy and the like) name",
            said);
        if (network == process::Network::kOutside)
          text += ", and never this machine's own services";
      }
      if (fetch) {
        text +=
            "; Node's fetch uses the proxy variables from Node 22.21 and 24 on (vilmep sets "
            "NODE_USE_ENV_PROXY=1), while Node 20's ignores them and reaches no network confined";
      }
      return text;
    }
    case process::Network::kLoopback:
      return fmt::format(
          "it could not reach the network ({}): confined commands reach only the ports this "
          "machine listens on; \"{}\": \"all\" in {} lets the project's commands reach the "
          "whole network, \"all+loopback\" both",
          said, kNetworkSetting, settings_place());
    case process::Network::kNone:
    case process::Network::kHost:
      break;
  }
  return fmt::format(
      "it could not reach the network ({}): confined commands have none; \"{}\": "
      "\"loopback\" in {} lets the project's commands reach the ports this machine listens on, "
      "\"all\" the whole network, \"all+loopback\" both",
      said, kNetworkSetting, settings_place());
}

// A version manager's shim that found no version (asdf's and mise's form), while the user's own
// settings that set one were withheld: the project's own file sets it where confined commands
// read it.
std::optional<std::string> version_settings_cause(const std::vector<std::string_view>& lines,
                                                  const process::Confinement& c) {
  const bool said = std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    return contains_folded(line, "no version is set for shim") ||
           contains_folded(line, "no version set for");
  });
  if (!said) return std::nullopt;
  const std::vector<fs::path> withheld = withheld_version_settings(home_of(c), c);
  if (withheld.empty()) return std::nullopt;
  std::vector<std::string> shown;
  for (const fs::path& file : withheld)
    shown.push_back(shown_path(file.string()));
  return fmt::format(
      "a version manager found no version to run: your settings {} are not shown to confined "
      "commands, as vilmep could not read them in their format; set the version in the "
      "project's own file (`mise use <tool>@<version>` or a .tool-versions in the project), "
      "which they read",
      fmt::join(shown, ", "));
}

}  // namespace

std::optional<std::string> memory_bound_cause(std::string_view output, bool memory_filled,
                                              std::uint64_t bound_bytes) {
  if (!memory_filled ||
      (!contains_folded(output, "no space left on device") && !contains_folded(output, "enospc")))
    return std::nullopt;
  return fmt::format(
      "its writes to the project wait in memory until it ends, at most {} MiB (\"{}\" in the "
      "\"confinement\" settings of ~/{}), and it wrote that much (\"No space left on device\"); "
      "a larger value lets it write more",
      bound_bytes >> 20, kOverlayMemorySetting, USER_SETTINGS_FILE);
}

std::optional<std::string> withheld_cause(std::string_view output,
                                          const process::Confinement& confinement,
                                          const fs::path& cwd) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::size_t budget = kMaxPaths;
  // Each withheld thing is named: a new dependency may need both a folder to write and the
  // network.
  std::vector<std::string> causes;
  for (std::optional<std::string> cause :
       {missing_program_cause(lines, confinement, cwd, budget),
        read_only_cause(lines, confinement, cwd, budget),
        unseen_path_cause(lines, confinement, budget), network_cause(lines, confinement.network),
        version_settings_cause(lines, confinement)}) {
    if (cause) causes.push_back(std::move(*cause));
  }
  if (causes.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(causes, "; and "));
}

}  // namespace vilmep
