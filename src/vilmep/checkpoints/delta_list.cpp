#include "vilmep/checkpoints/delta_list.hpp"

#include <fmt/format.h>

namespace vilmep {

std::string collate_deltas(const std::vector<FileDelta>& deltas) {
  std::string out;
  for (const auto& delta : deltas) {
    out += fmt::format("- {}{}: {}\n", delta.filepath, delta.deleted ? " (deleted)" : "",
                       delta.explanation);
  }
  return out;
}

}  // namespace vilmep
