// Provider entry points whose agent loops are not part of this build yet: each fails the
// attempt with a clear error, which the gateway treats as that model's failure.
#include "vilmep/ai/providers.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai {
namespace {

aio::Awaitable<ProviderReply> unavailable(std::string provider) {
  throw VilmepError("The " + provider + " provider is not available in this build.");
  co_return ProviderReply{};
}

}  // namespace

aio::Awaitable<ProviderReply> call_gemini_llm(LlmModel, std::string, ModelParams,
                                              std::optional<double>, MCPAccessPolicy,
                                              RequestContext&) {
  return unavailable("Gemini");
}

}  // namespace vilmep::ai
