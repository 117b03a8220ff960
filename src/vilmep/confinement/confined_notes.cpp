#include "vilmep/confinement/confined_notes.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text/terminal.hpp"

namespace vilmep {

namespace {

bool printed(std::string_view out, std::string_view err, std::string_view text) {
  return out.find(text) != std::string_view::npos || err.find(text) != std::string_view::npos;
}

// Whether `out` or `err` holds `text` (lower case), ASCII letters compared in any case.
bool printed_in_any_case(std::string_view out, std::string_view err, std::string_view text) {
  const auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
  };
  return std::search(out.begin(), out.end(), text.begin(), text.end(), same) != out.end() ||
         std::search(err.begin(), err.end(), text.begin(), text.end(), same) != err.end();
}

constexpr std::string_view kReadOnlyPrinted = "read-only file system";

}  // namespace

std::string confined_note(ProjectView view, std::string_view out, std::string_view err,
                          bool folders_renamed) {
  switch (view) {
    case ProjectView::kOverlay:
      // Mounted in a user namespace (for any user but root), or over overlayfs, the overlay does
      // not redirect a folder: renaming one (git mv, Python's os.rename) fails, while mv falls
      // back to copying.
      if (folders_renamed || !printed(out, err, "Invalid cross-device link")) return "";
      return "A folder cannot be renamed in place by a confined command (\"Invalid cross-device "
             "link\", EXDEV): it writes the project through an overlay that cannot redirect "
             "folders. mv works (it copies the folder); for git, mv the folder, then git add -A "
             "both paths.";
    case ProjectView::kReadOnly:
      if (!printed_in_any_case(out, err, kReadOnlyPrinted)) return "";
      return "This step only reads the project: its commands cannot write it (\"Read-only file "
             "system\"); a later step that changes the code can.";
    case ProjectView::kNoOverlay:
      break;
  }
  return "";
}

std::string read_only_parts(const OverlayPlan& plan) {
  if (!plan.problem.empty()) {
    std::string text = fmt::format(
        "No overlay can be had over this project ({}): it is read-only to confined commands. "
        "They run, and what they write in the project fails (\"Read-only file system\"): vilmep "
        "writes nothing of theirs there.",
        text::strip_control_sequences(plan.problem));
    if (!plan.remedy.empty())
      text += " What would let them write it: " + text::strip_control_sequences(plan.remedy) + ".";
    return text;
  }
  std::string text;
  for (const ReadOnlyMount& mount : plan.read_only_mounts) {
    text += fmt::format(
        "{}No overlay can be had over the file system mounted inside the project at {} ({}): it "
        "is read-only to confined commands. What would let them write it: that folder on a file "
        "system the kernel mounts an overlay over (ext4, xfs, btrfs, tmpfs).",
        text.empty() ? "" : "\n", text::quote_unprintable_name(mount.at),
        text::strip_control_sequences(mount.why));
  }
  return text;
}

std::string read_only_parts_note(const OverlayPlan& plan, std::string_view out,
                                 std::string_view err) {
  if (!printed_in_any_case(out, err, kReadOnlyPrinted)) return "";
  return read_only_parts(plan);
}

std::string read_only_project_cause(const OverlayPlan& plan, std::string_view out,
                                    std::string_view err) {
  if (plan.problem.empty() || !printed_in_any_case(out, err, kReadOnlyPrinted)) return "";
  std::string cause = fmt::format(
      "it wrote the project, which is read-only to confined commands here: no overlay can be had "
      "over it ({})",
      text::strip_control_sequences(plan.problem));
  if (!plan.remedy.empty())
    cause += "; what would let them write it: " + text::strip_control_sequences(plan.remedy);
  return cause;
}

std::string caches_note(const std::vector<std::string>& removed, CachesChangedBy by) {
  constexpr std::size_t kNamed = 10;
  if (removed.empty()) return "";
  std::string named;
  const std::size_t shown = std::min(removed.size(), kNamed);
  for (std::size_t i = 0; i < shown; ++i)
    named += (i == 0 ? "~/" : ", ~/") + text::quote_unprintable_name(removed[i]);
  if (shown < removed.size()) named += " and " + std::to_string(removed.size() - shown) + " more";
  std::string_view what;
  switch (by) {
    case CachesChangedBy::kThisCommand:
      what = "The command changed what its home's caches held before it ran; vilmep removed that";
      break;
    case CachesChangedBy::kEarlierGoal:
      what =
          "An earlier goal's commands changed what the home's caches held before that goal; "
          "vilmep removed that";
      break;
    case CachesChangedBy::kStoppedGoal:
      what =
          "A vilmep stopped during a goal left no record of what that goal's commands changed in "
          "the home's caches; vilmep removed them whole";
      break;
  }
  return std::string(what) + ", for the toolchain to fetch or build again: " + named + ".";
}

}  // namespace vilmep
