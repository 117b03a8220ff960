// The `search_online` agent tool: a web search through the backend's relays.
//
//   co_await search_online({{"query", "libfoo 2.0 release date"}})
//     == "Query: libfoo 2.0 release date\n\n<answer>\n\nSources:\n- [Title](https://...)\n"
//
// A small Gemini model answers first, grounded with Google Search and URL context; its reply
// yields the answer and the de-duplicated web pages it was grounded on. When that attempt fails
// in any way, an OpenAI model answers with its web search tool (no source list). When both fail
// the answer is "Web search failed". Each relay call has a fixed 60-second time-out and fixed
// models; the relays add the usage to the session totals. Only an argument error and
// cancellation are thrown. Loop thread.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument for an argument error.
aio::Awaitable<std::string> search_online(json::Json arguments);

// The registry entry: an asynchronous tool named "search_online".
Tool search_online_tool();

namespace internal {

// The answer text made of a Gemini reply (the relay's response value) for `query`.
std::string gemini_result_with_sources(const json::Json& response, const std::string& query);

// The answer text made of an OpenAI Responses payload for `query`; throws for an output item
// that is not an object or a message whose content list is empty or starts with a non-object.
std::string openai_result_with_sources(const json::Json& response, const std::string& query);

}  // namespace internal

}  // namespace vilmep::ai::tools
