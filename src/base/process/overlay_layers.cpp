#include "base/process/overlay_layers.hpp"

#include <utility>

namespace process {

bool OverlayLayers::holding() const {
  const std::lock_guard lock(mutex_);
  return !layers_.empty();
}

std::vector<OverlayLayer> OverlayLayers::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(layers_, {});
}

bool OverlayLayers::hand_over(std::vector<OverlayLayer>& layers) {
  const std::lock_guard lock(mutex_);
  if (!layers_.empty()) return false;
  layers_ = std::move(layers);
  layers.clear();
  return true;
}

}  // namespace process
