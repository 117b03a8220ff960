#include "base/git/git_call.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace git::detail {
namespace {

namespace fs = std::filesystem;

// Settings that would start a program chosen by whoever wrote the configuration, turned off
// for every call: fsmonitor, the pager, the ssh transport, commit and tag signing and every
// signing program (a program named by the empty text cannot be started); and the settings that
// would lead a call into a submodule, where that repository's own settings hold. diff.external
// and textconv drivers have no neutral value: the diff call turns them off with its own options.
// Filters are named by the configuration itself; see filter_overrides.
constexpr const char* kNoPrograms[] = {
    "core.fsmonitor=false",       "core.pager=cat",          "core.sshCommand=ssh",
    "commit.gpgSign=false",       "tag.gpgSign=false",       "gpg.program=",
    "gpg.openpgp.program=",       "gpg.x509.program=",       "gpg.ssh.program=",
    "gpg.ssh.defaultKeyCommand=", "submodule.recurse=false", "diff.ignoreSubmodules=all"};
// A hooks folder that holds no hook (a path below a file never exists): pre-commit,
// prepare-commit-msg, commit-msg, post-commit, pre-auto-gc, reference-transaction and the rest.
constexpr const char* kNoHooks = "core.hooksPath=/dev/null";

// The subcommands of the layer that write an index or a ref.
constexpr std::string_view kWriting[] = {"add",       "rm",         "commit",     "update-index",
                                         "read-tree", "update-ref", "commit-tree"};

// The environment that empties the clean, smudge and process commands of each filter driver.
// Given through GIT_CONFIG_COUNT/KEY/VALUE rather than -c, which splits at the first "=" and so
// cannot name a driver whose name holds one; entries the caller's environment already has are
// kept before ours. A driver marked required then fails the call rather than letting the content
// through unfiltered.
std::vector<std::pair<std::string, std::string>> filter_overrides(
    const std::vector<std::string>& filters) {
  std::vector<std::pair<std::string, std::string>> env;
  if (filters.empty()) return env;
  std::size_t next = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT"); count != nullptr && *count != '\0') {
    char* end = nullptr;
    const unsigned long long given = std::strtoull(count, &end, 10);
    if (*end == '\0') next = static_cast<std::size_t>(given);
  }
  for (const std::string& name : filters) {
    for (const char* command : {"clean", "smudge", "process"}) {
      env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(next), "filter." + name + "." + command);
      env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(next), "");
      ++next;
    }
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(next));
  return env;
}

}  // namespace

ScratchIndex::ScratchIndex() {
  std::string pattern = (fs::temp_directory_path() / "git-scratch-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a scratch index folder");
  folder_ = pattern;
}

ScratchIndex::~ScratchIndex() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

process::Result run_git(const fs::path& folder, const Call& call, std::stop_token stop,
                        const Hardening& hardening) {
  process::Options options{.argv = {"git", "--no-pager"}};
  // A call that writes the staging area or the refs (and may run hooks there) ends with this
  // process: a commit is never finished, nor a staging area half written, behind its back.
  if (std::find(std::begin(kWriting), std::end(kWriting), call.subcommand) != std::end(kWriting))
    options.lifetime = process::Lifetime::kEndWithCaller;
  for (const char* setting : kNoPrograms) {
    options.argv.push_back("-c");
    options.argv.push_back(setting);
  }
  if (hardening.hooks_off) {
    options.argv.push_back("-c");
    options.argv.push_back(kNoHooks);
  }
  options.env_set = filter_overrides(hardening.filters);
  // "git" is one of the programs this process trusts (process/program_table.hpp); what git
  // starts in turn (ssh, credential helpers) is found in the same folders.
  options.env_set.emplace_back("PATH", process::trusted_path());
  if (!folder.empty()) {
    options.argv.push_back("-C");
    options.argv.push_back(folder.string());
  }
  options.argv.push_back(call.subcommand);
  options.argv.insert(options.argv.end(), call.args.begin(), call.args.end());
  if (!call.input.empty()) {
    options.in = process::Stdio::kPipe;
    options.input = call.input;
  }
  if (call.c_locale) options.env_set.emplace_back("LC_ALL", "C");
  if (!call.index_file.empty()) options.env_set.emplace_back("GIT_INDEX_FILE", call.index_file);
  if (call.pathspec_magic) options.env_set.emplace_back("GIT_LITERAL_PATHSPECS", "0");
  process::Result result;
  try {
    result = process::run(options, {.max_output_bytes = call.max_output}, std::move(stop));
  } catch (const process::SpawnError& e) {
    throw ExecutableError("Bad git executable: " + std::string(e.what()));
  }
  if (result.stopped) throw StoppedError("git " + call.subcommand + " was stopped");
  if (result.out_truncated) {
    throw CommandError(call.subcommand, result.returncode,
                       "its output was longer than " + std::to_string(call.max_output) + " bytes");
  }
  return result;
}

// The output of a call that must succeed, bytes as git wrote them (paths). Throws CommandError.
std::string checked_bytes(const fs::path& folder, const Call& call, std::stop_token stop,
                          const Hardening& hardening) {
  process::Result result = run_git(folder, call, std::move(stop), hardening);
  if (result.returncode != 0) {
    // Some failures ("nothing to commit") are told on standard output.
    const std::string& told =
        text::strip(text::to_valid_utf8(result.err)).empty() ? result.out : result.err;
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(told));
  }
  return std::move(result.out);
}

// The output of a call that must succeed, as text. Throws CommandError.
std::string checked(const fs::path& folder, const Call& call, std::stop_token stop,
                    const Hardening& hardening) {
  return text::to_valid_utf8(checked_bytes(folder, call, std::move(stop), hardening));
}

// The text from `pos` to the next `end` (or the end of the text); `pos` moves past it.
std::string field(const std::string& text, std::size_t& pos, char end) {
  std::size_t stop = text.find(end, pos);
  if (stop == std::string::npos) stop = text.size();
  std::string out = text.substr(pos, stop - pos);
  pos = stop + 1;
  return out;
}

// The lines of `text` that are not empty.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < text.size();)
    if (std::string line = field(text, pos, '\n'); !line.empty()) out.push_back(std::move(line));
  return out;
}

}  // namespace git::detail
