// The look at a project's MCP settings before anything starts (terminal_app_mcp_consent.cpp): the
// file read with the user's earlier yes, how each server stands against it, the program each
// stdio server resolves to and, after a yes to running them unconfined, the project's digest
// (mcp_project_digest.hpp), whether confinement
// works here, and so whether the servers may start (confined, or unconfined as the user chose) or
// the user must be asked. Included only by the application's sources and their tests.
//
//   McpReview review = review_mcp_settings(root, earlier, confinement_settings(user_settings));
//   if (review.mode == McpRunMode::kAsk) ...ask, record review.acceptance(choice)...
//
// Blocking (files are read, a confined `true` may run once): a worker thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/process/confinement.hpp"

#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/config/mcp_settings.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/mcp/mcp_link.hpp"

namespace vilmep {

enum class McpRunMode {
  kAsk,         // the user must be asked (nothing accepted, something changed, no confinement)
  kConfined,    // accepted: stdio servers run confined
  kUnconfined,  // accepted unconfined, and no program file changed since
};

struct McpReview {
  config::McpSettings settings;
  McpRunMode mode = McpRunMode::kAsk;
  // Each server's mark against the earlier yes, and each stdio server's program.
  std::map<std::string, config::ServerView> views;
  // Each stdio server's mcp_project_digest, made only to compare with an earlier yes to running
  // them unconfined.
  std::map<std::string, std::string> program_digests;
  // Whether commands (and so servers) can be confined here, and why not.
  ConfinementCheck confinement;
  bool has_stdio = false;
  // What a confined stdio server sees (with the network), when they can be confined.
  std::optional<process::Confinement> confined_view;
  // What a stdio server's environment starts from: vilmep's without what looks like a secret.
  process::EnvironmentEntries environment;
  // When the user is asked about stdio servers: why a yes to running them unconfined cannot be
  // kept past this start (mcp_project_digest.hpp's `unwatched`); "" when it can.
  std::string unwatched;

  // The record of a yes to this content: unconfined, with the project's digest, when
  // `unconfined_digest` is given (mcp_project_digest, made after the answer).
  config::McpAcceptance acceptance(const std::optional<std::string>& unconfined_digest) const;
  // How each stdio server starts in `mode` (kConfined or kUnconfined).
  std::map<std::string, StdioLaunch> launches(const std::filesystem::path& root) const;
};

// Reads the project's MCP settings with `earlier` (the user's last yes for this project, if any)
// and judges them.
McpReview review_mcp_settings(const std::filesystem::path& root,
                              const std::optional<config::McpAcceptance>& earlier,
                              const ConfinementSettings& confinement);

}  // namespace vilmep
