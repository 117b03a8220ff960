// The program's own error family. The model-request code raises these to end an attempt with one
// model (the gateway then reverts and tries the next model) or to stop a chat reply.
//
//   VilmepError                   base; providers re-raise every VilmepError unchanged
//   ├─ VilmepAbortChat            the chat's goal launch: passes through the gateway untouched
//   ├─ VilmepTimeoutError         a relay call exceeded its time limit
//   ├─ VilmepInvalidResponseError replies kept coming without the required final-answer call
//   ├─ VilmepToolCallRepeatError  identical consecutive tool calls passed the repeat limit
//   ├─ VilmepSubmitResultError    too many invalid final answers
//   └─ ai::NoAnswerError          (model_gateway.hpp) the tool loop ran out of turns
//
// Each class takes at most one argument, the message text, which what() returns.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace vilmep {

class VilmepError : public std::runtime_error {
 public:
  VilmepError() : std::runtime_error("") {}
  explicit VilmepError(const std::string& message) : std::runtime_error(message) {}
};

class VilmepAbortChat : public VilmepError {
 public:
  using VilmepError::VilmepError;
};

class VilmepTimeoutError : public VilmepError {
 public:
  using VilmepError::VilmepError;
};

class VilmepInvalidResponseError : public VilmepError {
 public:
  using VilmepError::VilmepError;
};

class VilmepToolCallRepeatError : public VilmepError {
 public:
  using VilmepError::VilmepError;
  // "Repeated tool call limit reached: <tool> with parameters <params>."
  static VilmepToolCallRepeatError for_call(std::string_view tool_name,
                                            std::string_view parameters);
};

class VilmepSubmitResultError : public VilmepError {
 public:
  using VilmepError::VilmepError;
  // "Bad submit_result repeated <count> times."
  static VilmepSubmitResultError after(int count);
};

}  // namespace vilmep
