#include "vilmep/ai/tools/search_online.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/gemini/content.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/models/model_catalog.hpp"
#include "vilmep/seconds.hpp"

namespace vilmep::ai::tools {

namespace {

constexpr Seconds kSearchRelayTimeout = std::chrono::seconds(60);
constexpr std::string_view kSearchFailure = "Web search failed";

logging::Logger& search_online_log() {
  return logging::get_logger("vilmep.ai.tools.search_online");
}

std::string no_results(const std::string& query) {
  return "Query: " + query + "\n\nNo results found.";
}

// A member that is present and not null, else null.
const json::Json* present(const json::Json& object, std::string_view snake,
                          std::string_view camel) {
  const json::Json* value = gemini::member(object, snake, camel);
  return value != nullptr && !value->is_null() ? value : nullptr;
}

bool empty_or_absent(const json::Json* list) {
  return list == nullptr || (list->is_array() && list->empty());
}

// The grounding pages in chunk order, each URI once with the title of its first chunk.
std::vector<std::pair<std::string, std::string>> grounding_sources(const json::Json& chunks) {
  std::vector<std::pair<std::string, std::string>> sources;
  std::set<std::string> taken;
  for (const json::Json& chunk : chunks) {
    const json::Json* web = present(chunk, "web", "web");
    if (web == nullptr) continue;
    const json::Json* uri = present(*web, "uri", "uri");
    if (uri == nullptr) continue;
    const std::string link = uri->get<std::string>();
    if (!taken.insert(link).second) continue;
    const json::Json* title = present(*web, "title", "title");
    sources.emplace_back(title != nullptr ? title->get<std::string>() : "Untitled Source", link);
  }
  return sources;
}

json::Json gemini_request(const std::string& query) {
  json::Json tools = json::Json::array();
  tools.push_back(json::Json{{"google_search", json::Json::object()}});
  tools.push_back(json::Json{{"url_context", json::Json::object()}});
  json::Json request = json::Json::object();
  request["model"] = std::string(LlmModel(LlmModel::GEMINI_3_1_FLASH_LITE).id());
  request["contents"] = query;
  request["config"] = json::Json{{"tools", std::move(tools)}};
  return request;
}

json::Json openai_request(const std::string& query) {
  json::Json request = json::Json::object();
  request["model"] = std::string(LlmModel(LlmModel::GPT_6_LUNA_LOW).id());
  request["input"] = query;
  request["tools"] = json::Json::array({json::Json{{"type", "search_online"}}});
  return request;
}

aio::Awaitable<std::string> gemini_search_online(std::string query) {
  json::Json request = gemini_request(query);
  const std::string name(LlmModel(LlmModel::GEMINI_3_1_FLASH_LITE).name());
  GeminiRelayReply reply = co_await gemini_relay(std::move(request), kSearchRelayTimeout, name);
  co_return internal::gemini_result_with_sources(reply.response, query);
}

aio::Awaitable<std::string> openai_search_online(std::string query) {
  json::Json request = openai_request(query);
  const std::string name(LlmModel(LlmModel::GPT_6_LUNA_LOW).name());
  const json::Json payload = co_await openai_relay(std::move(request), kSearchRelayTimeout, name);
  if (!payload.is_object() || !payload.contains("vilmep_billing")) {
    throw std::runtime_error("the OpenAI search reply carries no usage record");
  }
  co_return internal::openai_result_with_sources(payload, query);
}

}  // namespace

namespace internal {

std::string gemini_result_with_sources(const json::Json& response, const std::string& query) {
  const json::Json* candidates = present(response, "candidates", "candidates");
  if (candidates == nullptr || (candidates->is_array() && candidates->empty())) {
    return no_results(query);
  }
  const json::Json& first = candidates->at(0);
  const std::string answer = gemini::response_text(response);
  if (answer.empty()) return no_results(query);

  std::string result = "Query: " + query + "\n\n";
  const json::Json* metadata = present(first, "grounding_metadata", "groundingMetadata");
  if (metadata == nullptr) return result + answer;
  const json::Json* supports = present(*metadata, "grounding_supports", "groundingSupports");
  const json::Json* chunks = present(*metadata, "grounding_chunks", "groundingChunks");
  if (empty_or_absent(supports) || empty_or_absent(chunks)) return result + answer;

  const auto sources = grounding_sources(*chunks);
  result += answer;
  if (!sources.empty()) {
    result += "\n\nSources:\n";
    for (const auto& [title, uri] : sources)
      result += "- [" + title + "](" + uri + ")\n";
  }
  return result;
}

std::string openai_result_with_sources(const json::Json& response, const std::string& query) {
  const json::Json* output = response.contains("output") ? &response.at("output") : nullptr;
  if (output == nullptr || output->is_null() || (output->is_array() && output->empty())) {
    return no_results(query);
  }
  json::Json content = json::Json::array({json::Json::object()});
  for (const json::Json& item : *output) {
    if (!item.is_object()) throw std::invalid_argument("an output item is not an object");
    if (item.value("type", json::Json()) == "message" &&
        item.value("status", json::Json()) == "completed") {
      if (item.contains("content")) content = item.at("content");
      break;
    }
  }
  const json::Json& head = content.at(0);
  if (!head.is_object()) throw std::invalid_argument("a message content part is not an object");
  const json::Json* text = head.contains("text") ? &head.at("text") : nullptr;
  if (text == nullptr || text->is_null()) return no_results(query);
  return "Query: " + query + "\n\n" + text->get<std::string>();
}

}  // namespace internal

aio::Awaitable<std::string> search_online(json::Json arguments) {
  file_edit::check_arguments(arguments, "search_online", {"query"});
  const std::string query = file_edit::text_argument(arguments, "query");
  search_online_log().info("[TOOL] search_online('{}')", query);
  std::optional<std::string> answer;
  try {
    answer = co_await gemini_search_online(query);
  } catch (...) {
    aio::rethrow_if_cancelled();
    search_online_log().exception("Error using Gemini for web search");
  }
  if (answer) co_return *answer;
  try {
    answer = co_await openai_search_online(query);
  } catch (...) {
    aio::rethrow_if_cancelled();
    search_online_log().exception("Error using OpenAI for web search");
  }
  co_return answer.value_or(std::string(kSearchFailure));
}

Tool search_online_tool() {
  return Tool{"search_online", AsyncToolFunction([](json::Json arguments, RequestContext&) {
                return search_online(std::move(arguments));
              })};
}

}  // namespace vilmep::ai::tools
