#include "vilmep/ai/tools/open_mcp_resource.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/tools/file_edit_support.hpp"
#include "vilmep/ai/tools/mcp_resource_helpers.hpp"
#include "vilmep/env.hpp"
#include "vilmep/mcp/mcp_link.hpp"

namespace vilmep::ai::tools {

namespace {

constexpr std::string_view kUriRequired = "A non-empty resource URI is required.";
constexpr std::string_view kNotConfigured = "MCP server is not configured.";
constexpr std::string_view kInvalidResponse = "MCP server returned an invalid resource response.";
constexpr std::string_view kUnreadable = "Unable to read the requested MCP resource.";
constexpr std::string_view kNoPayload = "No supported text or binary payload was returned.";

json::Json content_metadata(const json::Json& content) {
  json::Json metadata = json::Json::object();
  json::Json uri = response_field(content, {"uri"});
  if (!uri.is_null()) metadata["uri"] = std::move(uri);
  json::Json mime_type = response_field(content, {"mimeType", "mime_type"});
  if (!mime_type.is_null()) metadata["mimeType"] = std::move(mime_type);
  return metadata;
}

json::Json serialize_content(const json::Json& content) {
  json::Json element = content_metadata(content);
  const json::Json text = response_field(content, {"text"});
  const json::Json blob = response_field(content, {"blob"});
  if (text.is_string()) {
    element["text"] = text;
  } else if (blob.is_binary()) {
    const auto& bytes = blob.get_binary();
    element["blob_base64"] = crypto::base64_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (blob.is_string()) {
    element["blob_base64"] = blob;  // MCP already carries blobs as base64 text
  } else {
    element["content"] = kNoPayload;
  }
  return element;
}

// The answer for one read; throws what the session or the guard must turn into a message.
aio::Awaitable<std::string> read_contents(json::Json server, std::string uri,
                                          std::chrono::milliseconds read_timeout) {
  std::shared_ptr<SafeSession> session = co_await configured_mcp_session(std::move(server));
  const json::Json answer = co_await aio::wait_for(session->read_resource(uri), read_timeout);
  const json::Json contents = response_field(answer, {"contents"});
  if (!contents.is_array()) co_return std::string(kInvalidResponse);
  json::Json elements = json::Json::array();
  for (const json::Json& content : contents)
    elements.push_back(serialize_content(content));
  json::Json result = json::Json::object();
  result["contents"] = std::move(elements);
  co_return json::dumps_line(result, /*ensure_ascii=*/false);
}

}  // namespace

aio::Awaitable<std::string> open_mcp_resource(json::Json arguments,
                                              std::chrono::milliseconds read_timeout) {
  file_edit::check_arguments(arguments, "open_mcp_resource", {"server", "uri"});
  logging::get_logger("vilmep.ai.tools.open_mcp_resource")
      .info("[TOOL] open_mcp_resource('{}')", file_edit::plain_text(arguments, "server"));
  const json::Json& uri = arguments["uri"];
  if (!uri.is_string() || text::strip(uri.get_ref<const std::string&>()).empty()) {
    co_return std::string(kUriRequired);  // the read itself keeps the URI as given
  }
  std::optional<std::string> answer;
  std::string_view failure = kUnreadable;
  try {
    answer = co_await read_contents(arguments["server"], uri.get<std::string>(), read_timeout);
  } catch (const UnconfiguredMCPServerError&) {
    failure = kNotConfigured;
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
  co_return answer.value_or(std::string(failure));
}

aio::Awaitable<std::string> open_mcp_resource(json::Json arguments) {
  return open_mcp_resource(std::move(arguments), std::chrono::seconds(MCP_TIMEOUT_SECONDS));
}

Tool open_mcp_resource_tool() {
  return Tool{"open_mcp_resource", AsyncToolFunction([](json::Json arguments, RequestContext&) {
                return open_mcp_resource(std::move(arguments));
              })};
}

}  // namespace vilmep::ai::tools
