// The stand-in as a program of its own: prints its port and key, serves, records requests to a
// file, and ends cleanly on SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/crypto/encoding.hpp"
#include "base/http/client.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/backend_standin.hpp"

extern char** environ;

namespace {

// The test that receives this owns both members: it must wait for pid and fclose out.
struct Program {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Program start(const std::vector<std::string>& args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  std::string binary = VILMEP_STANDIN_BINARY;
  argv.push_back(binary.data());
  // argv holds bare pointers into binary and this copy, so neither may change or go away before
  // the spawn. The copy also provides the writable char* that posix_spawn asks for.
  std::vector<std::string> copy = args;
  for (std::string& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Program p;
  EXPECT_EQ(posix_spawn(&p.pid, binary.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or reading would never see end of file after the child
  // exits.
  close(fds[1]);
  p.out = fdopen(fds[0], "r");
  return p;
}

std::string read_line(FILE* f) {
  char buf[256];
  // End of file gives "", which atoi turns into 0, so a child that died early fails the port
  // assertion.
  if (!fgets(buf, sizeof buf, f)) return {};
  std::string line(buf);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

http::Response get(const std::string& url) {
  // The URL is a parameter, not a capture, because a coroutine keeps its parameters in its own
  // frame while captures live in the lambda object.
  return aio::run([](std::string u) -> aio::Awaitable<http::Response> {
    http::Client client;
    http::Request req{.url = u};
    co_return co_await client.send(std::move(req));
  }(url));
}

TEST(StandinProgram, ServesRecordsAndStopsOnSigterm) {
  // The process id keeps parallel test runs from sharing a record.
  std::string record = std::filesystem::temp_directory_path() /
                       ("standin-record-" + std::to_string(getpid()) + ".jsonl");
  std::filesystem::remove(record);
  Program p =
      start({"--package-version", "9.9.9", "--record", record, "--account", "u1,a@b.c,pw,rt"});
  int port = std::atoi(read_line(p.out).c_str());
  ASSERT_GT(port, 0);
  std::string key_line = read_line(p.out);
  ASSERT_EQ(key_line.rfind("public_key=", 0), 0u) << key_line;
  // 11 is the length of "public_key=", and a sealed-box public key has 32 bytes.
  EXPECT_EQ(crypto::base64_decode(key_line.substr(11)).size(), 32u);

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  http::Response r = get(base + "/pypi/vilmep/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(test_support::Json::parse(r.body)["info"]["version"], "9.9.9");

  kill(p.pid, SIGTERM);
  int status = 0;
  // Waiting before the record is read ensures the child has finished writing it.
  waitpid(p.pid, &status, 0);
  fclose(p.out);
  // WIFEXITED is false for a process killed by the signal itself, so this shows that SIGTERM led
  // to a normal exit.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  test_support::Json logged = test_support::Json::parse(line);
  EXPECT_EQ(logged["route"], "package_index");
  EXPECT_EQ(logged["target"], "/pypi/vilmep/json");
  std::filesystem::remove(record);
}

http::Response post_json(const std::string& url, const std::string& auth_key) {
  return aio::run([](std::string u, std::string key) -> aio::Awaitable<http::Response> {
    http::Client client;
    http::Request req{.method = http::Method::kPost, .url = u};
    req.headers.push_back({"X-Vilmep-Auth-Key", key});
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = "{}";
    co_return co_await client.send(std::move(req));
  }(url, auth_key));
}

TEST(StandinProgram, AnswersRelayCallsFromAReplyScript) {
  using test_support::Json;
  const Json payload = {
      {"id", "resp_1"},
      {"output", Json::array()},
      {"vilmep_billing", {{"input_tokens", 1}, {"output_tokens", 2}, {"cost", 0.5}}}};
  // Three reply forms: "payload" is wrapped in a success envelope, "json" is sent as it stands
  // with its status, and "body" is raw text with its own content type.
  const Json script = {{"openai_relay",
                        {{{"payload", payload}},
                         {{"status", 402}, {"json", {{"success", false}}}},
                         {{"body", "not json"}, {"content_type", "text/plain"}}}}};
  const std::string script_path = std::filesystem::temp_directory_path() /
                                  ("standin-script-" + std::to_string(getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before the child starts.
  std::ofstream(script_path) << script.dump();
  Program p = start({"--auth-key", "k1", "--replies", script_path});
  const int port = std::atoi(read_line(p.out).c_str());
  ASSERT_GT(port, 0);
  read_line(p.out);

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1_19_openai_relay";
  struct Expected {
    int status;
    std::string body;
  };
  // Bodies are compared as text, which works because ordered_json keeps members in insertion
  // order.
  const std::vector<Expected> expected = {
      {200, Json{{"success", true}, {"payload", payload}, {"response_code", 200}}.dump()},
      {402, Json{{"success", false}}.dump()},
      {200, "not json"},
  };
  for (const Expected& e : expected) {
    const http::Response r = post_json(url, "k1");
    EXPECT_EQ(r.status, e.status);
    EXPECT_EQ(r.body, e.body);
  }
  EXPECT_EQ(post_json(url, "k1").status, 404);  // the script is used up

  kill(p.pid, SIGTERM);
  int status = 0;
  waitpid(p.pid, &status, 0);
  fclose(p.out);
  std::filesystem::remove(script_path);
}

TEST(StandinProgram, RefusesUnknownOptions) {
  Program p = start({"--no-such-option", "x"});
  int status = 0;
  // No signal is sent: the child must end by itself, and status 2 tells a refused option from a
  // crash or a clean stop.
  waitpid(p.pid, &status, 0);
  fclose(p.out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
