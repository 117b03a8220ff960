// A write report as lines a test compares whole: "<path> <kind>", with the permission bits of
// files and the origin of renamed folders.
//
//   EXPECT_EQ(written_lines(process::read_write_report(upper.get())),
//             (std::vector<std::string>{"a.txt file 0644", "x removed"}));
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/process/overlay.hpp"

namespace vilmep::testing {

inline std::string written_kind_name(process::WrittenKind kind) {
  switch (kind) {
    case process::WrittenKind::kFile:
      return "file";
    case process::WrittenKind::kLink:
      return "link";
    case process::WrittenKind::kFolder:
      return "folder";
    case process::WrittenKind::kOpaqueFolder:
      return "opaque folder";
    case process::WrittenKind::kRemoved:
      return "removed";
    case process::WrittenKind::kRenamedFolder:
      return "renamed folder";
    case process::WrittenKind::kOther:
      return "other";
  }
  return "?";
}

inline std::vector<std::string> written_lines(const process::WriteReport& report) {
  std::vector<std::string> lines;
  for (const process::WrittenEntry& entry : report.entries) {
    std::string line = entry.path + " " + written_kind_name(entry.kind);
    if (entry.kind == process::WrittenKind::kFile) {
      char mode[8];
      std::snprintf(mode, sizeof mode, " %04o", static_cast<unsigned>(entry.mode & 07777));
      line += mode;
    }
    if (!entry.origin.empty()) line += " from " + entry.origin;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace vilmep::testing
