#include "vilmep/confinement/confined_notes.hpp"

#include <algorithm>

#include "base/text/terminal.hpp"

namespace vilmep {

namespace {

bool printed(std::string_view out, std::string_view err, std::string_view text) {
  return out.find(text) != std::string_view::npos || err.find(text) != std::string_view::npos;
}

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
      if (!printed(out, err, "Read-only file system")) return "";
      return "This step only reads the project: its commands cannot write it (\"Read-only file "
             "system\"); a later step that changes the code can.";
    case ProjectView::kDirect:
      break;
  }
  return "";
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
