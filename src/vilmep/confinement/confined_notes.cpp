#include "vilmep/confinement/confined_notes.hpp"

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

}  // namespace vilmep
