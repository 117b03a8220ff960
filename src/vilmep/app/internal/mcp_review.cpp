#include "vilmep/app/internal/mcp_review.hpp"

#include <fmt/format.h>

#include "vilmep/app/internal/mcp_project_digest.hpp"
#include "vilmep/config/mcp_programs.hpp"
#include "vilmep/confinement/confined_secrets.hpp"
#include "vilmep/confinement/protected_files.hpp"
#include "vilmep/confinement/read_only_repositories.hpp"
#include "vilmep/env.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

bool is_stdio(const json::Json& record) {
  const auto type = record.find("type");
  return type == record.end() || *type != "http";
}

// How a server stands against the earlier yes; none without one that kept the servers' digests.
config::ServerMark mark_of(const std::optional<config::McpAcceptance>& earlier,
                           const std::string& name, const json::Json& written,
                           const std::string& program_digest) {
  using config::ServerMark;
  if (!earlier || earlier->servers.empty()) return ServerMark::kNone;
  const auto accepted = earlier->servers.find(name);
  if (accepted == earlier->servers.end()) return ServerMark::kNew;
  if (accepted->second != config::mcp_server_digest(written)) return ServerMark::kChanged;
  if (!earlier->unconfined || program_digest.empty()) return ServerMark::kNone;
  const auto programs = earlier->unconfined->find(name);
  if (programs == earlier->unconfined->end() || programs->second != program_digest)
    return ServerMark::kProgramFilesChanged;
  return ServerMark::kNone;
}

}  // namespace

config::McpAcceptance McpReview::acceptance(
    const std::optional<std::string>& unconfined_digest) const {
  config::McpAcceptance accepted{.digest = settings.digest};
  for (const auto& [name, record] : settings.written.items())
    accepted.servers.emplace(name, config::mcp_server_digest(record));
  if (unconfined_digest) {
    accepted.unconfined.emplace();
    for (const auto& [name, record] : settings.servers.items())
      if (is_stdio(record)) accepted.unconfined->emplace(name, *unconfined_digest);
  }
  return accepted;
}

std::map<std::string, StdioLaunch> McpReview::launches(const fs::path& root) const {
  std::map<std::string, StdioLaunch> out;
  for (const auto& [name, record] : settings.servers.items()) {
    if (!is_stdio(record)) continue;
    StdioLaunch launch{.cwd = root.string()};
    if (const auto view = views.find(name); view != views.end() && view->second.program)
      launch.program = *view->second.program;
    if (mode == McpRunMode::kConfined) launch.confinement = confined_view;
    launch.environment = environment;
    out.emplace(name, std::move(launch));
  }
  return out;
}

McpReview review_mcp_settings(const fs::path& root,
                              const std::optional<config::McpAcceptance>& earlier,
                              const ConfinementSettings& confinement) {
  McpReview review;
  review.settings = config::load_mcp_settings(root, earlier ? earlier->digest : "");
  const config::McpSettings& settings = review.settings;
  // Only a yes to running them unconfined needs the project's files.
  std::optional<McpProjectFiles> project;
  std::string project_digest;
  if (earlier && earlier->unconfined && !settings.servers.empty()) {
    project = mcp_project_files(root);
    project_digest = project->digest;
  }
  // What changed since that yes, when its record was kept: found once, for every server.
  std::optional<std::vector<std::string>> changed;
  const auto changed_since = [&](const std::string& accepted) {
    if (!changed) {
      const std::optional<McpProjectFiles> then = kept_mcp_project_files(root, accepted);
      changed = then ? changed_project_files(*then, *project) : std::vector<std::string>();
    }
    return *changed;
  };
  for (const auto& [name, record] : settings.servers.items()) {
    config::ServerView view;
    std::string program_digest;
    if (is_stdio(record)) {
      review.has_stdio = true;
      if (const auto program = config::resolve_server_program(record, root))
        view.program = program->string();
      program_digest = project_digest;
      if (!program_digest.empty()) review.program_digests.emplace(name, program_digest);
    }
    const auto written = settings.written.find(name);
    if (written != settings.written.end())
      view.mark = mark_of(earlier, name, *written, program_digest);
    if (view.mark == config::ServerMark::kProgramFilesChanged) {
      if (const auto accepted = earlier->unconfined->find(name);
          accepted != earlier->unconfined->end())
        view.changed_files = changed_since(accepted->second);
    }
    review.views.emplace(name, std::move(view));
  }
  if (settings.servers.empty()) return review;
  review.environment = confined_environment(confinement);

  // vilmep's and git's own files for the project, found once for the check and the server's view.
  std::vector<ProtectedFile> own_files;
  if (review.has_stdio) {
    review.confinement = check_confinement(confinement);
    if (review.confinement.state == ConfinementState::kReady) {
      own_files = protected_files(root);
      review.confinement = check_project_confinement(root, confinement, own_files);
    }
  } else {
    review.confinement = ConfinementCheck{ConfinementState::kReady, ""};
  }
  if (review.confinement.state == ConfinementState::kReady && review.has_stdio) {
    review.confined_view = project_confinement(root, confinement, own_files);
    // "all+loopback" is for the project's own commands: a server reaches the outside alone.
    if (review.confined_view->network == process::Network::kOutsideAndLoopback)
      review.confined_view->network = process::Network::kOutside;
    // A server runs beside the goals for as long as vilmep does and writes the project without
    // an overlay: the repositories' folders, git's settings files in the project and the
    // project's settings stay read-only to it; where they could not all be found, it is not
    // confined unasked.
    const std::string cut = keep_repositories_read_only(root, *review.confined_view, own_files);
    if (!cut.empty()) {
      review.confinement = {
          ConfinementState::kUnavailable,
          fmt::format("vilmep stopped looking for repositories' folders in the project {}: a "
                      "confined server could change those it did not reach",
                      cut)};
      review.confined_view.reset();
    }
  }
  if (settings.accepted && earlier && earlier->unconfined) {
    if (*earlier->unconfined == review.program_digests) review.mode = McpRunMode::kUnconfined;
  } else if (settings.accepted && review.confinement.state == ConfinementState::kReady) {
    review.mode = McpRunMode::kConfined;
  }
  if (review.mode == McpRunMode::kAsk && review.has_stdio)
    review.unwatched = (project ? *project : mcp_project_files(root)).unwatched;
  return review;
}

}  // namespace vilmep
