// The error of a relay reply that does not have the shape of an OpenAI Responses-style reply.
#pragma once

#include <stdexcept>

namespace vilmep::ai::openai {

// what(): "malformed OpenAI reply: <what is wrong>" (never the reply's own text).
class OpenAIReplyError : public std::runtime_error {
 public:
  explicit OpenAIReplyError(const std::string& problem)
      : std::runtime_error("malformed OpenAI reply: " + problem) {}
};

}  // namespace vilmep::ai::openai
