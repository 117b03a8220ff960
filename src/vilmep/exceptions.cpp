/*
 * Formats the messages of two errors from their details; each factory only returns the exception,
 * and throwing it is left to the caller.
 */
#include "vilmep/exceptions.hpp"

#include <fmt/format.h>

namespace vilmep {

VilmepToolCallRepeatError VilmepToolCallRepeatError::for_call(std::string_view tool_name,
                                                              std::string_view parameters) {
  // Both texts go in uncut, so long parameters give an equally long message.
  return VilmepToolCallRepeatError(fmt::format(
      "Repeated tool call limit reached: {} with parameters {}.", tool_name, parameters));
}

VilmepSubmitResultError VilmepSubmitResultError::after(int count) {
  return VilmepSubmitResultError(fmt::format("Bad submit_result repeated {} times.", count));
}

}  // namespace vilmep
