// The layers of a confined child's overlay (overlay.hpp), handed from the spawn that mounted them
// to the caller that reads what the child wrote: each layer's mount point below the work folder
// and its upper folder in memory, open. The caller makes one object, names it in Overlay::layers,
// and takes the layers once the spawn has succeeded, while the child runs or after it has ended:
// the descriptors alone keep an upper folder in memory alive, and its memory goes with the last of
// them.
//
//   auto layers = std::make_shared<process::OverlayLayers>();
//   confinement.overlay->layers = layers;
//   process::Result r = process::run({.argv = argv, .confinement = confinement});
//   for (process::OverlayLayer& layer : layers->take()) ...
//
// Thread-safe: spawns run on worker threads, and the object may be looked at from another. One
// object serves one spawn at a time: a spawn fails (SpawnError, EBUSY) while the object still
// holds layers that were not taken, so that no child's writes replace another's unread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/files/unique_fd.hpp"

namespace process {

// Where a layer's upper folder lies.
enum class UpperPlace {
  // Overlay::upper, on the work folder's file system: its entries can be renamed into place.
  // The caller has it; it is not handed over.
  kOnDisk,
  // A folder of the overlay's own tmpfs: its entries are copied out; it holds at most
  // Overlay::memory_bytes together with the other layers in memory.
  kInMemory,
  // None: a file, not a folder, is mounted at the mount point; the child saw it as it is,
  // read-only (its writes there failed with EROFS), and nothing it wrote is recorded there.
  kNone,
};

struct OverlayLayer {
  // Where the layer shows, below the work folder: "" for the main layer, else the mount point as
  // Overlay::inner_mounts names it. The paths of the layer's write report are below it.
  std::string mount_point;
  UpperPlace place = UpperPlace::kOnDisk;
  // The upper folder in memory, open for reading (O_RDONLY | O_DIRECTORY, closed on exec), for
  // read_write_report and for taking files out; none with UpperPlace::kOnDisk and kNone.
  files::UniqueFd upper;
};

class OverlayLayers {
 public:
  // Whether layers a spawn handed over are waiting to be taken.
  bool holding() const;

  // The layers the last successful spawn handed over: the main layer first, then one per inner
  // mount in the order Overlay::inner_mounts sorts to (a folder before what lies inside it).
  // Empty when there are none (no spawn yet, a failed one, or taken already). The caller owns
  // the descriptors from then on.
  std::vector<OverlayLayer> take();

  // The spawn's part: keeps `layers` for the caller. False, with `layers` left as they are, when
  // the object still holds layers not taken.
  bool hand_over(std::vector<OverlayLayer>& layers);

 private:
  mutable std::mutex mutex_;
  std::vector<OverlayLayer> layers_;
};

}  // namespace process
