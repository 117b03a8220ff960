// Which models a model step tries, and in which order.
//
// `get_model_catalog` turns a step's purpose, thinking level and optional preferred family into
// the ordered models it hands to the model gateway, read from the route tables
// (ai/model_routes.hpp). `get_boost_model` gives a provider the model that replaces a turn's
// model while the goal's thinking boost is set. The family reordering and filtering underneath
// are offered too.
//
//   auto models = get_model_catalog(LlmPurpose::CHAT, ThinkingLevel::MAX, LlmFamily::ANTHROPIC);
//   LlmModel boost = get_boost_model(LlmModel::OR_GPT_6_LUNA_HIGH);  // OR_GPT_6_1_SOL_MEDIUM
//
// The other half counts tokens, chooses request time-outs, cleans prompts for a provider and
// adds a reply's usage to the session totals:
//
//   std::int64_t n = count_tokens(prompt, model.id());          // o200k_base for every model
//   int seconds = get_timeout_for_tokens(count_input_tokens(payload));
//   update_usage_if_available(reply["usage"]);
//
// A family may be given as a member or by name as text; a text is trimmed and upper-cased, and
// one that names no family is ignored. Every result is a new sequence; the tables never change.
// The functions keep no state and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/models/model_catalog.hpp"

namespace vilmep::ai {

// A family as a member or as its name in text.
using FamilyName = std::variant<LlmFamily, std::string>;

// The fail-over order for `purpose` at `thinking`: the purpose's list at that level, else its
// DEFAULT list, else DEFAULT_MODELS (also for a purpose the routes do not list). A preferred
// family (a member, or a non-empty text) moves that family's models, replicas judged by their
// twin's family, to the front; no model is ever removed.
std::vector<LlmModel> get_model_catalog(
    LlmPurpose purpose, std::optional<ThinkingLevel> thinking = ThinkingLevel::DEFAULT,
    const std::optional<FamilyName>& llm_family = std::nullopt);

// The boost model of `model`: the entry of its family, for an OpenRouter model
// get_openrouter_boost_model; `model` itself when there is none.
LlmModel get_boost_model(LlmModel model);

// The OpenRouter replica of the boost model of the family of `model`'s twin; `model` itself when it
// copies no known member or that family has no entry.
LlmModel get_openrouter_boost_model(LlmModel model);

// The models of the given families first, then the others, each group in its original order.
// With include_replicas an OpenRouter replica also counts as preferred when its twin's family is
// given. An empty family list, or one that names no family, gives a copy.
std::vector<LlmModel> reorder_models_by_family(std::span<const LlmModel> model_list,
                                               std::span<const FamilyName> priority_list,
                                               bool include_replicas = false);

// The models whose own family is given, in their order (replicas count as OPENROUTER only). An
// empty family list gives a copy; a non-empty one that names no family gives nothing.
std::vector<LlmModel> filter_models_by_family(std::span<const LlmModel> model_list,
                                              std::span<const FamilyName> filter_list);

// Tokens, time-outs, sanitising and usage.

// The model name counting falls back to; its encoding, o200k_base, serves every model name.
inline constexpr std::string_view kDefaultTokenModel = "gpt-4o";

// The number of tokens of `text` after sanitise_text_for_openai. `model` only names the
// encoding (absent or unknown: that of "gpt-4o"). Throws tokenizer::DataError when the rank
// data cannot be loaded.
std::int64_t count_tokens(std::string_view text, std::optional<std::string_view> model = {});

// The tokens of a UTF-8 text file (invalid bytes dropped, "\r\n" and "\r" read as "\n"); 0 with the
// warning "File not found for token counting: <path>" when it does not exist. Other read errors
// throw std::system_error.
std::int64_t count_file_tokens(const std::filesystem::path& filepath,
                               std::optional<std::string_view> model = {});
// The tokens of a text file's bytes, read as count_file_tokens reads them.
std::int64_t count_file_bytes_tokens(std::string_view bytes,
                                     std::optional<std::string_view> model = {});

// The tokens of a request payload: a string is counted, an array sums its items, an object sums
// its "content", "parts" and "text" members (whatever they hold, recursively); anything else
// counts 0. Nesting deeper than json's parse limit is never built, so recursion is bounded.
std::int64_t count_input_tokens(const json::Json& input_data,
                                std::optional<std::string_view> model = {});

// The relay time-out for a request of `token_count` tokens: 600 s below 50000, 900 below 100000,
// 1200 below 200000, 1500 below 500000, else 1800.
int get_timeout_for_tokens(double token_count);

// The text without the encoding's special-token texts, removed until none is left.
std::string sanitise_text_for_openai(std::string_view text,
                                     std::optional<std::string_view> model = {});

// The text without NUL characters.
std::string sanitise_text_for_gemini(std::string_view text);

// The text without human/assistant/system tags and without any other one-line "<...>" tag (with
// the line feed before it).
std::string sanitise_text_for_claude(std::string_view text);

// Adds a reply's usage record to the session totals; a null record only logs the warning "LLM
// call succeeded but returned no usage info.".
void update_usage_if_available(const json::Json& usage);

// Adds "input_tokens", "output_tokens" and "cost" of `usage` to the session totals. A record
// that lacks one of the keys, or holds a non-number there, adds nothing and throws
// std::invalid_argument naming the key.
void update_session_usage(const json::Json& usage);

}  // namespace vilmep::ai
