#include "vilmep/app/readme_reader.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"

#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

const text::Regex& section_heading() {
  static const text::Regex re(R"((?m)^##\s+Command Reference\s*$)", text::Regex::kCaseless);
  return re;
}

const text::Regex& section_end() {
  static const text::Regex re(R"((?m)^(?:##\s+|\-{3,})\s*$)");
  return re;
}

const text::Regex& command_heading() {
  static const text::Regex re(R"(^###\s+(/\S+)\s*$)");
  return re;
}

void store_entry(CommandReference& entries, const std::string& command,
                 const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  entries[command] = text::strip(joined);
}

}  // namespace

std::optional<CommandReference> parse_command_reference(std::string_view document) {
  std::optional<text::Regex::Match> heading = section_heading().find(document);
  if (!heading) return std::nullopt;
  std::string body(document.substr(heading->end));
  if (auto end = section_end().find(body)) body.resize(end->begin);

  CommandReference entries;
  std::optional<std::string> command;
  std::vector<std::string> lines;
  for (std::string& line : text::splitlines(body)) {
    if (auto match = command_heading().find(line)) {
      if (command && !lines.empty()) store_entry(entries, *command, lines);
      command = *match->groups[0];
      lines.clear();
    } else if (command) {
      lines.push_back(std::move(line));
    }
  }
  if (command && !lines.empty()) store_entry(entries, *command, lines);
  return entries;
}

aio::Awaitable<CommandReference> readme_reader() {
  std::optional<std::string> document = co_await download_readme();
  if (!document || document->empty()) {
    logging::get_logger().warning("Failed to download README.md.");
    co_return CommandReference();
  }
  std::optional<CommandReference> entries = parse_command_reference(*document);
  if (!entries) {
    logging::get_logger().warning("Could not find '## Command Reference' section in README.");
    co_return CommandReference();
  }
  if (entries->empty()) {
    logging::get_logger().warning("Command Reference section found, but no commands were parsed.");
  }
  CommandReference stored = *entries;
  get_state().command_ref = std::move(stored);
  co_return std::move(*entries);
}

}  // namespace vilmep
