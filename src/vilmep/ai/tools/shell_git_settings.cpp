/*
 * Decides whether a proposed command line must wait for approval because git would run under
 * settings kept in the work tree. A word test on the command comes first, so a line that names no
 * git starts no probe. Otherwise a worker thread asks git where its settings come from, and the
 * coroutine turns a file found there, or a failed read, into the refusal text.
 */
#include "vilmep/ai/tools/shell_git_settings.hpp"

#include <exception>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/git/git.hpp"
#include "base/shellwords/command_line.hpp"
#include "base/text/terminal.hpp"

namespace vilmep::ai::tools {

namespace {

namespace fs = std::filesystem;

// The slash is part of the suffix: "/usr/bin/git" counts, "legit" does not.
bool is_git(std::string_view word) {
  return word == "git" || word.ends_with("/git");
}

// The settings file inside the work tree of the repository of `root`, if any.
std::optional<fs::path> work_tree_settings(const fs::path& root, std::stop_token stop) {
  try {
    const git::WorkTreeSettings settings = git::work_tree_settings(root, stop);
    if (settings.files.empty()) return std::nullopt;
    // fs::relative can throw too; neither handler below takes that, so it reaches the caller as a
    // failed read.
    return fs::relative(settings.files.front(), settings.top);
  } catch (const git::NotARepositoryError&) {
    return std::nullopt;  // git finds no repository here for the command either
  } catch (const git::ExecutableError&) {
    return std::nullopt;  // no git program to start
  }
}

}  // namespace

bool names_git(std::string_view command) {
  const std::optional<std::vector<shellwords::SimpleCommand>> line =
      shellwords::parse_command_line(command);
  if (!line) return true;
  for (const shellwords::SimpleCommand& simple : *line)
    for (const shellwords::Word& word : simple.words)
      if (is_git(word.text)) return true;
  return false;
}

aio::Awaitable<std::optional<std::string>> git_settings_refusal(std::string command,
                                                                fs::path root) {
  if (!names_git(command)) co_return std::nullopt;
  std::optional<fs::path> file;
  std::string failure;
  const auto probe = [root = std::move(root)](std::stop_token stop) {
    return work_tree_settings(root, std::move(stop));
  };
  try {
    file = co_await aio::to_thread(probe);
  } catch (const std::exception& e) {
    // Must come before the failure is stored, so that a cancellation it rethrows does not become a
    // refusal.
    aio::rethrow_if_cancelled();
    failure = e.what();
  }
  if (!failure.empty()) {
    co_return fmt::format(
        "BLOCKED: git commands need approval here: the repository's settings could not be read "
        "({}).",
        text::strip_control_sequences(failure));
  }
  if (!file) co_return std::nullopt;
  co_return fmt::format(
      "BLOCKED: git commands need approval here: this repository reads settings from {}, a file "
      "inside its work tree, which can make git start programs.",
      text::quote_unprintable_name(file->string()));
}

}  // namespace vilmep::ai::tools
