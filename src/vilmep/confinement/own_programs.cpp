#include "vilmep/confinement/own_programs.hpp"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/process/program_table.hpp"
#include "base/text/terminal.hpp"

namespace vilmep {

void set_up_own_programs(const std::filesystem::path& root, const ConfinementSettings& settings) {
  const char* path = std::getenv("PATH");
  process::ProgramRules rules{
      .path = std::string(path != nullptr ? path : process::kDefaultSearchPath),
      .writable_folders = confined_writable_folders(root, settings)};
  process::set_up_programs(rules);
}

std::string passed_over_notice() {
  const std::vector<process::PassedOverEntry> entries = process::passed_over_entries();
  if (entries.empty()) return "";
  std::string line =
      "\nvilmep starts its own programs (git, bubblewrap, helpers) only from trusted "
      "PATH folders. Passed over:";
  for (const process::PassedOverEntry& entry : entries) {
    const std::string shown =
        entry.entry.empty() ? "\"\"" : text::quote_unprintable_name(entry.entry);
    line += "\n  " + shown + ": " + text::strip_control_sequences(entry.reason);
  }
  return line;
}

std::string approved_run_path() {
  return process::trusted_path();
}

std::string left_out_of_path_note() {
  const std::vector<process::PassedOverEntry> entries = process::passed_over_entries();
  if (entries.empty()) return "";
  std::string names;
  for (const process::PassedOverEntry& entry : entries)
    names += (names.empty() ? "" : ", ") +
             (entry.entry.empty() ? "\"\"" : text::quote_unprintable_name(entry.entry));
  return "It runs without these PATH entries, where a confined command or the model may have put "
         "programs: " +
         names + ".";
}

ApprovedEnvironment approved_run_environment() {
  ApprovedEnvironment approved;
  approved.set.emplace_back("PATH", approved_run_path());
  approved.set.emplace_back("PYTHONSAFEPATH", "1");
  if (const char* python_path = std::getenv("PYTHONPATH"); python_path != nullptr) {
    if (std::optional<std::string> kept = process::absolute_entries(python_path)) {
      approved.set.emplace_back("PYTHONPATH", std::move(*kept));
    } else {
      approved.unset.emplace_back("PYTHONPATH");
    }
  }
  return approved;
}

}  // namespace vilmep
