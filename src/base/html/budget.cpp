/*
 * Charges tokens to the conversion's budget and words its refusals, which are thrown as
 * ConversionError.
 */
#include "base/html/budget.hpp"

#include <fmt/format.h>

namespace html::internal {

namespace {

// Tokens between two looks at the stop request.
constexpr unsigned kStopCheckEvery = 1024;

}  // namespace

void Budget::visit(std::size_t offset) {
  // Set before the charge, so that a refusal names this token's byte.
  offset_ = offset;
  // The first token looks at the stop request, then the 1025th.
  if (tokens_++ % kStopCheckEvery == 0 && limits_.stop.stop_requested()) {
    throw ConversionError("the conversion was stopped");
  }
  spend(kTokenCost);
}

void Budget::exceeded() const {
  throw ConversionError(
      fmt::format("the page needs more than {} of work to convert (stopped {}at "
                  "byte {} of the page)",
                  size_text(limits_.max_work_bytes), place_, offset_));
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace html::internal
