/*
 * Hashes a model route from the same fields its defaulted equality compares, so equal records hash
 * alike; a field added to the record belongs here too.
 */
#include "vilmep/enums.hpp"

namespace {

void combine(std::size_t& seed, std::size_t h) noexcept {
  // Shifting the running seed makes the result depend on order, so swapping the values of two
  // fields normally changes the hash.
  seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hash_optional(const std::optional<T>& v) noexcept {
  // An unset field gets a fixed non-zero value, to keep it apart from a set field whose own hash
  // is 0.
  return v ? std::hash<T>{}(*v) : 0x51ed270b27e5f0a3ULL;
}

}  // namespace

std::size_t std::hash<vilmep::LlmModelRoutes>::operator()(
    const vilmep::LlmModelRoutes& r) const noexcept {
  std::size_t seed = std::hash<std::string>{}(r.id);
  combine(seed, std::hash<vilmep::LlmFamily>{}(r.family));
  combine(seed, std::hash<bool>{}(r.reasoning));
  combine(seed, hash_optional(r.temperature));
  combine(seed, hash_optional(r.replica_of));
  combine(seed, hash_optional(r.openai_reasoning_effort));
  combine(seed, hash_optional(r.openai_verbosity));
  combine(seed, hash_optional(r.openai_service_tier));
  combine(seed, hash_optional(r.gemini_thinking_budget));
  combine(seed, hash_optional(r.gemini_thinking_level));
  combine(seed, hash_optional(r.gemini_service_tier));
  combine(seed, hash_optional(r.openrouter_provider));
  combine(seed, hash_optional(r.context_size));
  return seed;
}
