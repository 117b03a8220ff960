/*
 * Keeps long pastes out of the input box by storing each under a marker and putting it back later.
 * The marker text itself is the key: restoring and pruning find it by plain substring search, so
 * no positions have to be tracked. The number inside it grows until a reset, which keeps two
 * stored pastes from sharing a marker.
 */
#include "vilmep/input/paste_folding.hpp"

#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

namespace vilmep {

std::optional<std::string> PasteFolding::fold(std::string pasted) {
  if (pasted.empty()) return std::nullopt;
  const std::size_t lines = text::splitlines(pasted).size();
  std::string marker = "[paste #" + std::to_string(next_paste_number_) + ", ";
  // Both limits are exclusive: 20 lines with 4000 characters in all are not folded, 21 lines are
  // folded by line count whatever their length, and 20 lines with 4001 characters give "[paste #1,
  // 4,001 characters]".
  if (lines > static_cast<std::size_t>(PASTE_THRESHOLD_LINES)) {
    marker += std::to_string(lines) + " lines]";
  } else if (const std::size_t characters = text::cp_length(pasted);
             characters > static_cast<std::size_t>(PASTE_THRESHOLD_CHARACTERS)) {
    marker += text::format_grouped(static_cast<double>(characters), 0) + " characters]";
  } else {
    return std::nullopt;
  }
  pastes_.emplace_back(marker, std::move(pasted));
  ++next_paste_number_;
  return marker;
}

std::string PasteFolding::restore(std::string_view text) const {
  std::string result(text);
  for (const auto& [marker, pasted] : pastes_) {
    if (result.find(marker) != std::string::npos) result = text::replace(result, marker, pasted);
  }
  return result;
}

void PasteFolding::clear_if_modified(std::string_view current_text) {
  std::erase_if(pastes_, [&](const std::pair<std::string, std::string>& entry) {
    return current_text.find(entry.first) == std::string_view::npos;
  });
}

void PasteFolding::reset() {
  pastes_.clear();
  next_paste_number_ = 1;
}

}  // namespace vilmep
