#include "base/git/git.hpp"

#include <system_error>
#include <utility>

#include "base/files/files.hpp"
#include "base/process/process.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace git {
namespace {

namespace fs = std::filesystem;

struct Call {
  std::string subcommand;
  std::vector<std::string> args;  // after the subcommand
  std::string input;              // standard input, when not empty
  bool c_locale = false;          // messages in English, for the callers that read them
};

// Settings that would start a program chosen by whoever wrote the configuration, turned off
// for every call. diff.external and textconv drivers have no neutral value: the diff call
// turns them off with its own options.
constexpr const char* kNoPrograms[] = {"core.fsmonitor=false", "core.pager=cat",
                                       "core.sshCommand=ssh"};
// A hooks folder that holds no hook (a path below a file never exists).
constexpr const char* kNoHooks = "core.hooksPath=/dev/null";

process::Result run_git(const fs::path& folder, const Call& call, std::stop_token stop,
                        bool hooks_off = false) {
  process::Options options{.argv = {"git", "--no-pager"}};
  for (const char* setting : kNoPrograms) {
    options.argv.push_back("-c");
    options.argv.push_back(setting);
  }
  if (hooks_off) {
    options.argv.push_back("-c");
    options.argv.push_back(kNoHooks);
  }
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
  process::Result result;
  try {
    result = process::run(options, {}, std::move(stop));
  } catch (const process::SpawnError& e) {
    throw ExecutableError("Bad git executable: " + std::string(e.what()));
  }
  if (result.stopped) throw StoppedError("git " + call.subcommand + " was stopped");
  return result;
}

// The output of a call that must succeed. Throws CommandError.
std::string checked(const fs::path& folder, const Call& call, std::stop_token stop,
                    bool hooks_off) {
  process::Result result = run_git(folder, call, std::move(stop), hooks_off);
  if (result.returncode != 0) {
    // Some failures ("nothing to commit") are told on standard output.
    const std::string& told =
        text::strip(text::to_valid_utf8(result.err)).empty() ? result.out : result.err;
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(told));
  }
  return text::to_valid_utf8(result.out);
}

std::vector<std::string> after_separator(std::vector<std::string> options,
                                         const std::vector<std::string>& paths) {
  options.push_back("--");
  options.insert(options.end(), paths.begin(), paths.end());
  return options;
}

// Whether the configured hooks folder (core.hooksPath; relative paths start at the top of the
// work tree) lies inside `folder`, where files may be written by others than the user.
bool hooks_inside(const fs::path& folder, const fs::path& top, std::stop_token stop) {
  const Call call{.subcommand = "config", .args = {"--type=path", "--get", "core.hooksPath"}};
  process::Result result = run_git(folder, call, std::move(stop));
  if (result.returncode == 1) return false;  // not set: the repository's own hooks folder
  if (result.returncode != 0)
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
  std::string configured = std::move(result.out);
  if (configured.ends_with('\n')) configured.pop_back();
  if (configured.empty()) return false;
  try {
    const fs::path hooks = files::real_path(fs::absolute(top / configured));
    return files::is_within(hooks, files::real_path(fs::absolute(folder)));
  } catch (const std::system_error&) {
    return true;  // cannot be told apart: treated as inside
  }
}

}  // namespace

CommandError::CommandError(std::string subcommand, int returncode, std::string error_output)
    : std::runtime_error([&] {
        std::string text =
            "git " + subcommand + " exited with status " + std::to_string(returncode);
        const std::string told = text::strip(text::to_valid_utf8(error_output));
        if (!told.empty()) text += ": " + told;
        return text;
      }()),
      returncode_(returncode) {}

void ensure_ready(std::stop_token stop) {
  process::Result result = run_git({}, {.subcommand = "--version", .c_locale = true}, stop);
  if (result.returncode != 0 || result.out.rfind("git version", 0) != 0) {
    throw LoadError("git --version exited with status " + std::to_string(result.returncode));
  }
}

Repository Repository::open(const fs::path& folder, std::stop_token stop) {
  const Call call{.subcommand = "rev-parse", .args = {"--show-toplevel"}, .c_locale = true};
  process::Result result = run_git(folder, call, stop);
  if (result.returncode != 0 && result.err.find("not a git repository") != std::string::npos) {
    throw NotARepositoryError(folder.string() + " is not inside a git repository");
  }
  if (result.returncode != 0) {
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
  }
  std::string top = std::move(result.out);
  if (!top.empty() && top.back() == '\n') top.pop_back();
  const bool hooks_off = hooks_inside(folder, top, std::move(stop));
  return Repository(folder, fs::path(top), hooks_off);
}

void Repository::add(const std::vector<std::string>& paths, std::stop_token stop) const {
  checked(folder_, {.subcommand = "add", .args = after_separator({"-A"}, paths)}, std::move(stop),
          hooks_off_);
}

void Repository::remove_cached(const std::vector<std::string>& paths, std::stop_token stop) const {
  const Call call{.subcommand = "rm",
                  .args = after_separator({"--cached", "--ignore-unmatch", "-q"}, paths)};
  checked(folder_, call, std::move(stop), hooks_off_);
}

bool Repository::tracks(const std::string& path, std::stop_token stop) const {
  const Call call{.subcommand = "ls-files", .args = after_separator({"-z"}, {path})};
  return !checked(folder_, call, std::move(stop), hooks_off_).empty();
}

bool Repository::has_staged_changes(std::stop_token stop) const {
  const Call call{.subcommand = "diff",
                  .args = {"--cached", "--quiet", "--no-ext-diff", "--no-textconv"}};
  process::Result result = run_git(folder_, call, std::move(stop), hooks_off_);
  // --quiet answers through the status alone: 1 when something differs.
  if (result.returncode == 0 || result.returncode == 1) return result.returncode == 1;
  throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
}

void Repository::commit(std::string_view message, std::stop_token stop) const {
  const Call call{.subcommand = "commit",
                  .args = {"-q", "--cleanup=verbatim", "-F", "-"},
                  .input = std::string(message)};
  checked(folder_, call, std::move(stop), hooks_off_);
}

std::optional<std::string> Repository::active_branch(std::stop_token stop) const {
  const Call call{.subcommand = "symbolic-ref", .args = {"--short", "-q", "HEAD"}};
  process::Result result = run_git(folder_, call, std::move(stop), hooks_off_);
  // Status 1 without a message: HEAD is detached.
  if (result.returncode == 1 && result.err.empty()) return std::nullopt;
  if (result.returncode != 0) {
    throw CommandError(call.subcommand, result.returncode, text::to_valid_utf8(result.err));
  }
  return text::strip(text::to_valid_utf8(result.out));
}

std::string Repository::short_head(std::stop_token stop) const {
  return text::strip(checked(folder_, {.subcommand = "rev-parse", .args = {"--short", "HEAD"}},
                             std::move(stop), hooks_off_));
}

}  // namespace git
