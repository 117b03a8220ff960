// The lines that tell the user and the model what of a command's write report was not applied,
// or applied otherwise than written, and why (describe_unapplied, write_report.hpp).
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/write_report.hpp"

namespace vilmep {

std::string describe_unapplied(const AppliedReport& report) {
  std::string lines;
  const auto list = [&](const std::string& heading, const std::vector<UnappliedWrite>& writes) {
    if (writes.empty()) return;
    lines += (lines.empty() ? "" : "\n") + heading;
    std::vector<std::pair<std::string, std::string>> entries;
    for (const UnappliedWrite& write : writes)
      entries.emplace_back(write.path, " (" + write.why + ")");
    lines += listed_lines(entries);
  };
  list("Not applied, so that no one else's change is lost:", report.kept);
  list("Never applied (the command may not change these):", report.refused);
  list("Could not be applied (left as they were):", report.failed);
  list("Applied, but what was there could not be kept where it belongs:", report.stranded);
  list("Applied as new files, though a running program held the old ones open:", report.held);
  if (!report.setid_dropped.empty()) {
    std::vector<UnappliedWrite> dropped;
    for (const std::string& path : report.setid_dropped)
      dropped.push_back({path, "chmod u+s or g+s yourself where it is wanted"});
    list("Applied without their setuid and setgid bits:", dropped);
  }
  if (!report.complete)
    lines += std::string(lines.empty() ? "" : "\n") +
             "The command wrote more than could be read back; what was not read is not applied.";
  if (!report.kept_in.empty()) {
    lines += "\nThe command's versions of these files are kept in " + report.kept_in + " (" +
             std::string(kKeptTerm) + ").";
  }
  if (const std::string pruned = describe_kept_pruning(report.pruned, report.kept_bound);
      !pruned.empty())
    lines += (lines.empty() ? "" : "\n") + pruned;
  return lines;
}

}  // namespace vilmep
