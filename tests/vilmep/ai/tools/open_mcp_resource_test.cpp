// The MCP resource read tool against the SDK test server, whose read answers each test scripts.
#include "vilmep/ai/tools/open_mcp_resource.hpp"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::ai::tools {
namespace {

using json::Json;

class OpenMcpResourceTest : public vilmep::testing::BridgePeers {
 protected:
  // The SDK server answering resources/read from `reads` (URI -> answer) and logging each read.
  Json reading_peer(const Json& reads) {
    Json definition = sdk_peer({{"PEER_RESOURCE_READS", reads.dump()}});
    definition["env"]["PEER_CALL_LOG"] = (dir_.path() / "reads.jsonl").string();
    return definition;
  }
  // The URI of every resources/read the server received.
  std::vector<std::string> read_uris() {
    std::vector<std::string> uris;
    std::ifstream in(dir_.path() / "reads.jsonl");
    for (std::string line; std::getline(in, line);) {
      uris.push_back(json::parse(line)["arguments"]["uri"].get<std::string>());
    }
    return uris;
  }
};

TEST_F(OpenMcpResourceTest, AnswersEachContentElementWithItsPayload) {
  struct Case {
    Json server;
    Json uri;
    std::string answer;  // also the only read the server sees, when it reads
  };
  const Json reads = {
      {"peer://mixed",
       {{"contents",
         {{{"uri", "peer://a"}, {"mimeType", "text/markdown"}, {"text", "Grüße \"x\""}},
          {{"uri", "peer://b"}, {"mimeType", "application/octet-stream"}, {"blob", "AQI="}},
          {{"uri", "peer://c"}, {"text", ""}, {"blob", "AQI="}},
          {{"mime_type", "text/x"}, {"size", 3}},
          {{"mimeType", nullptr}, {"mime_type", "text/y"}, {"text", 5}}}}}},
      {"peer://empty", {{"contents", Json::array()}}},
      {"peer://none", Json::object()},
      {"peer://text-contents", {{"contents", "text"}}},
      {"peer://never", nullptr},
  };
  // The MCP client itself refuses an answer whose contents is not a list.
  const std::vector<Case> cases = {
      {"sdk", "peer://mixed",
       R"({"contents": [{"uri": "peer://a", "mimeType": "text/markdown", "text": "Grüße \"x\""}, )"
       R"({"uri": "peer://b", "mimeType": "application/octet-stream", "blob_base64": "AQI="}, )"
       R"({"uri": "peer://c", "text": ""}, )"
       R"({"mimeType": "text/x", "content": "No supported text or binary payload was returned."}, )"
       R"({"mimeType": "text/y", "content": "No supported text or binary payload was returned."}]})"},
      {"sdk", " peer://spaced\n",
       R"({"contents": [{"uri": " peer://spaced\n", "mimeType": "text/plain", "text": "hello"}]})"},
      {"sdk", "peer://empty", R"({"contents": []})"},
      {"sdk", "peer://none", "Unable to read the requested MCP resource."},
      {"sdk", "peer://text-contents", "Unable to read the requested MCP resource."},
      {"sdk", "peer://never", "Unable to read the requested MCP resource."},
      {"sdk", " \t", "A non-empty resource URI is required."},
      {"sdk", "\u3000\u00a0\n", "A non-empty resource URI is required."},
      {"missing", " ", "A non-empty resource URI is required."},
      {"sdk", 7, "A non-empty resource URI is required."},
      {"", "peer://x", "MCP server is not configured."},
      {"SDK", "peer://x", "MCP server is not configured."},
      {3, "peer://x", "MCP server is not configured."},
      {"text-entry", "peer://x", "MCP server is not configured."},
      {"broken", "peer://x", "Unable to read the requested MCP resource."},
  };
  vilmep::testing::LogCapture log("vilmep.ai.tools.open_mcp_resource");
  std::vector<std::string> answers;
  with_servers({{"sdk", reading_peer(reads)}}, [&]() -> aio::Awaitable<void> {
    store().mcp_servers["text-entry"] = "not a definition";
    store().mcp_servers["broken"] = {{"type", "stdio"},
                                     {"command", "/nonexistent/peer"},
                                     {"args", Json::array()},
                                     {"env", Json::object()}};
    for (const Case& c : cases) {
      Json arguments = {{"server", c.server}, {"uri", c.uri}};
      // Only the read that never ends meets the short limit; the others have time to spare.
      const std::chrono::milliseconds limit(c.uri == "peer://never" ? 300 : 120000);
      answers.push_back(co_await open_mcp_resource(arguments, limit));
    }
  });
  std::vector<std::string> expected_reads;
  std::vector<std::string> expected_log;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers.at(i), cases[i].answer) << cases[i].uri;
    const Json& server = cases[i].server;
    expected_log.push_back("INFO [TOOL] open_mcp_resource('" +
                           (server.is_string() ? server.get<std::string>() : server.dump()) + "')");
    if (server == "sdk" && cases[i].uri.is_string() &&
        cases[i].answer != "A non-empty resource URI is required.") {
      expected_reads.push_back(cases[i].uri.get<std::string>());
    }
  }
  EXPECT_EQ(read_uris(), expected_reads);
  EXPECT_EQ(log.lines(), expected_log);  // the tool logs its start and nothing else
}

TEST_F(OpenMcpResourceTest, AMissingArgumentIsAnArgumentError) {
  EXPECT_THROW(aio::run(open_mcp_resource(Json{{"server", "sdk"}})), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::ai::tools
