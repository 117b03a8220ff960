// The git part of the option rules. The allow-list admits read-only subcommands by name; these
// checks refuse the options and forms of those subcommands that write files, change the
// repository or start other programs (a pager, a browser, a manual reader, an upload-pack, gpg
// through a format, ssh through a remote).
#include <algorithm>
#include <cctype>
#include <initializer_list>

#include <fmt/format.h>

#include "vilmep/ai/tools/shell_known_options.hpp"
#include "vilmep/ai/tools/shell_program_rules.hpp"

namespace vilmep::ai::tools {

namespace {

using shell_options::abbreviates;
using shell_options::is_one_of;
using shell_options::long_name;
using shell_options::short_letters;

using Names = std::initializer_list<std::string_view>;

constexpr std::string_view kConfigScope =
    "BLOCKED: 'git config' may read only the repository's own settings here: add --local.";

std::string read_only_forms(std::string_view subcommand) {
  return fmt::format("BLOCKED: Only the read-only forms of 'git {}' are allowed.", subcommand);
}

// Global options that point git at another repository, work tree, configuration or program
// folder: a repository the agent wrote (a nested one, a bare layout) would run its settings.
bool redirects_git(std::string_view word) {
  for (std::string_view option : {"--git-dir", "--work-tree", "--exec-path"})
    if (word == option || (word.starts_with(option) && word[option.size()] == '=')) return true;
  return word.starts_with("-C") || word.starts_with("-c");
}

// The position of the subcommand: after the global options the allow-list admits.
std::size_t subcommand_position(const Words& words) {
  std::size_t i = 1;
  while (i < words.size() && is_one_of(words[i], {"--no-pager", "--paginate", "--verbose",
                                                  "--progress", "-p", "-v", "-q"}))
    ++i;
  return i;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether a word that may name a remote uses one of the ordinary transports: "<helper>::"
// addresses (ext::, fd::) and unknown "<scheme>://" ones run or wait on other programs.
bool ordinary_transport(std::string_view word) {
  if (word.find("::") != std::string_view::npos) return false;
  const std::size_t scheme_end = word.find("://");
  if (scheme_end == std::string_view::npos) return true;
  return is_one_of(lower(word.substr(0, scheme_end)),
                   {"ssh", "git", "http", "https", "ftp", "ftps", "file", "git+ssh", "ssh+git"});
}

// Whether a --format or --pretty value makes git check signatures, which starts gpg: "%G..."
// placeholders of log formats and the "%(signature...)" atoms of ref listings ("%%" is a plain
// percent sign). For the log family (`named_formats`) a value that is neither a built-in format
// nor a format string names one from the settings, whose text is not seen here.
bool format_checks_signatures(std::string_view value, bool named_formats) {
  for (std::size_t i = 0; i + 1 < value.size(); ++i) {
    if (value[i] != '%') continue;
    if (value[i + 1] == 'G' || value.substr(i + 1).starts_with("(signature")) return true;
    if (value[i + 1] == '%') ++i;
  }
  if (!named_formats || value.empty() || value.find('%') != std::string_view::npos) return false;
  if (value.starts_with("format:") || value.starts_with("tformat:")) return false;
  return !is_one_of(value, {"oneline", "short", "medium", "full", "fuller", "reference", "email",
                            "mboxrd", "raw"});
}

std::optional<std::string> check_formats(const std::vector<std::string_view>& args,
                                         std::string_view subcommand) {
  const bool named_formats =
      is_one_of(subcommand, {"log", "show", "reflog", "rev-list", "shortlog", "diff"});
  for (std::size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view word = args[i];
    const std::optional<std::string_view> name = long_name(word);
    if (!name || !(abbreviates(*name, "format") || abbreviates(*name, "pretty"))) continue;
    const std::size_t equals = word.find('=');
    std::string_view value;
    if (equals != std::string_view::npos) {
      value = word.substr(equals + 1);
    } else if (abbreviates(*name, "format") && i + 1 < args.size()) {
      value = args[i + 1];
    }
    if (format_checks_signatures(value, named_formats)) return option_not_allowed(word, "git");
  }
  return std::nullopt;
}

// Whether git reaches `remote` through ssh, which reads the user's keys and offers them to the
// host: "ssh://", "git+ssh://" and "ssh+git://" addresses, and the "[user@]host:path" form (a
// colon before any slash).
bool uses_ssh(std::string_view remote) {
  const std::size_t scheme_end = remote.find("://");
  if (scheme_end != std::string_view::npos)
    return is_one_of(lower(remote.substr(0, scheme_end)), {"ssh", "git+ssh", "ssh+git"});
  const std::size_t colon = remote.find(':');
  return colon != std::string_view::npos && remote.substr(0, colon).find('/') == std::string::npos;
}

// The operands that name a repository: fetch's first; every operand of ls-remote (its patterns
// hold no colon) and of remote's show and get-url.
std::vector<std::string_view> remote_operands(const std::vector<std::string_view>& args,
                                              std::string_view subcommand) {
  std::vector<std::string_view> out;
  bool options_end = false;
  for (std::string_view word : args) {
    if (!options_end && word == "--") {
      options_end = true;
      continue;
    }
    if (!options_end && word.starts_with('-')) continue;
    if (subcommand == "remote" && (word == "show" || word == "get-url") && out.empty()) continue;
    out.push_back(word);
    if (subcommand == "fetch") break;
  }
  return out;
}

// Options refused after every subcommand: files written, external diff and upload-pack
// programs, FETCH_HEAD and lost-found writes.
std::optional<std::string> check_common(const std::vector<std::string_view>& args,
                                        std::string_view subcommand) {
  for (std::string_view word : args) {
    if (word == "--") break;
    const std::optional<std::string_view> name = long_name(word);
    if (name && (abbreviates(*name, "output") || abbreviates(*name, "ext-diff") ||
                 abbreviates(*name, "open-files-in-pager") || abbreviates(*name, "upload-pack") ||
                 abbreviates(*name, "receive-pack") || abbreviates(*name, "exec") ||
                 abbreviates(*name, "write-fetch-head") || abbreviates(*name, "lost-found")))
      return option_not_allowed(word, "git");
    if (subcommand == "grep" && word.rfind("-O", 0) == 0) return option_not_allowed(word, "git");
    if ((subcommand == "ls-remote" || subcommand == "fetch") &&
        short_letters(word).find('u') != std::string_view::npos)
      return option_not_allowed(word, "git");
    if ((subcommand == "ls-remote" || subcommand == "fetch" || subcommand == "remote") &&
        !ordinary_transport(word))
      return fmt::format("BLOCKED: The remote '{}' uses a transport that is not allowed.", word);
  }
  return std::nullopt;
}

struct ListingRules {
  Names list_long;   // long options that put the command in listing mode
  Names other_long;  // further long options allowed
  std::string_view list_letters;
  std::string_view other_letters;
};

// branch and tag: only known options; operands only in listing mode (else they create refs).
bool is_listing(const std::vector<std::string_view>& args, const ListingRules& rules) {
  bool listing = false;
  bool has_operand = false;
  bool options_end = false;
  for (std::string_view word : args) {
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (options_end || word.empty() || word[0] != '-') {
      has_operand = true;
      continue;
    }
    if (const std::optional<std::string_view> name = long_name(word)) {
      if (is_one_of(*name, rules.list_long)) {
        listing = true;
      } else if (!is_one_of(*name, rules.other_long)) {
        return false;
      }
      continue;
    }
    const std::string_view letters = short_letters(word);
    if (letters.empty()) return false;
    for (char letter : letters) {
      if (rules.list_letters.find(letter) != std::string_view::npos) {
        listing = true;
      } else if (rules.other_letters.find(letter) == std::string_view::npos) {
        return false;
      }
    }
  }
  return listing || !has_operand;
}

bool branch_reads(const std::vector<std::string_view>& args) {
  return is_listing(
      args, {.list_long = {"list", "contains", "no-contains", "merged", "no-merged", "points-at"},
             .other_long = {"all", "remotes", "verbose", "quiet", "show-current", "sort", "format",
                            "color", "no-color", "column", "no-column", "ignore-case", "omit-empty",
                            "abbrev", "no-abbrev"},
             .list_letters = "l",
             .other_letters = "arvqi"});
}

bool tag_reads(const std::vector<std::string_view>& args) {
  return is_listing(args, {.list_long = {"list", "contains", "no-contains", "merged", "no-merged",
                                         "points-at", "verify"},
                           .other_long = {"sort", "format", "color", "no-color", "column",
                                          "no-column", "ignore-case", "omit-empty"},
                           .list_letters = "lnv0123456789",
                           .other_letters = "i"});
}

// remote: the listing, "show" of remotes (without -n it asks them) and "get-url".
bool remote_reads(const std::vector<std::string_view>& args) {
  std::size_t i = 0;
  while (i < args.size() && is_one_of(args[i], {"-v", "--verbose"}))
    ++i;
  if (i == args.size()) return true;
  const std::string_view action = args[i];
  if (action != "show" && action != "get-url") return false;
  return std::all_of(
      args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end(), [&](std::string_view word) {
        if (!word.starts_with('-')) return true;
        return action == "show" ? word == "-n" : is_one_of(word, {"--push", "--all"});
      });
}

bool reflog_reads(const std::vector<std::string_view>& args) {
  return std::none_of(args.begin(), args.end(), [](std::string_view word) {
    return is_one_of(word, {"expire", "delete", "drop", "write"});
  });
}

bool config_reads(const std::vector<std::string_view>& args) {
  bool reads = false;
  for (std::string_view word : args) {
    if (is_one_of(word, {"--list", "-l", "--get", "--get-all", "--get-regexp", "--get-urlmatch",
                         "--get-color", "--get-colorbool"}))
      reads = true;
    if (is_one_of(word, {"-e", "set", "unset", "rename-section", "remove-section", "edit"}))
      return false;
    const std::optional<std::string_view> name = long_name(word);
    if (!name) continue;
    for (std::string_view action :
         {"add", "unset", "unset-all", "replace-all", "rename-section", "remove-section", "edit"})
      if (abbreviates(*name, action)) return false;
  }
  return reads;
}

// config reads only the repository's own settings (--local, --worktree): the user's and the
// system's settings lie outside the project.
bool config_scoped(const std::vector<std::string_view>& args) {
  return std::any_of(args.begin(), args.end(), [](std::string_view word) {
    return is_one_of(word, {"--local", "--worktree"});
  });
}

// help with a topic starts a manual reader or a browser; only the listings are allowed.
bool help_reads(const std::vector<std::string_view>& args) {
  return std::all_of(args.begin(), args.end(), [](std::string_view word) {
    return is_one_of(word, {"-a", "--all", "-g", "--guides", "-c", "--config", "--verbose",
                            "--no-verbose", "--no-external-commands", "--no-aliases",
                            "--user-interfaces", "--developer-interfaces"});
  });
}

}  // namespace

std::optional<std::string> check_git_options(const Words& words) {
  for (std::size_t i = 1; i < words.size() && words[i].starts_with('-'); ++i)
    if (redirects_git(words[i])) return option_not_allowed(words[i], "git");
  const std::size_t at = subcommand_position(words);
  if (at >= words.size()) return std::nullopt;
  const std::string subcommand = lower(words[at]);
  // The allow-list's word boundary also admits longer names such as remote-ext, which runs a
  // program of its own: only the subcommands it names pass.
  if (!is_one_of(
          subcommand,
          {"status",   "log",           "show",       "diff",      "branch",   "tag",     "remote",
           "describe", "reflog",        "rev-parse",  "rev-list",  "cat-file", "ls-tree", "grep",
           "blame",    "check-ignore",  "shortlog",   "ls-remote", "fetch",    "help",    "version",
           "fsck",     "verify-commit", "verify-tag", "config",    "ls-files"}))
    return fmt::format("BLOCKED: Command `git {}` is not authorised.", words[at]);
  std::vector<std::string_view> args;
  for (std::size_t i = at + 1; i < words.size(); ++i)
    args.push_back(words[i]);
  if (auto refused = check_common(args, subcommand)) return refused;
  if (auto refused = check_formats(args, subcommand)) return refused;
  if (is_one_of(subcommand, {"ls-remote", "fetch", "remote"}))
    for (std::string_view remote : remote_operands(args, subcommand))
      if (uses_ssh(remote))
        return fmt::format(
            "BLOCKED: The remote '{}' is reached through ssh, which offers the user's keys; it "
            "needs approval.",
            remote);
  bool reads = true;
  if (subcommand == "branch") reads = branch_reads(args);
  if (subcommand == "tag") reads = tag_reads(args);
  if (subcommand == "remote") reads = remote_reads(args);
  if (subcommand == "reflog") reads = reflog_reads(args);
  if (subcommand == "config") reads = config_reads(args);
  if (subcommand == "help") reads = help_reads(args);
  if (!reads) return read_only_forms(subcommand);
  if (subcommand == "config" && !config_scoped(args)) return std::string(kConfigScope);
  return check_git_known_options(subcommand, words, at + 1);
}

}  // namespace vilmep::ai::tools
