// The three relay clients against the loopback backend: envelopes, usage, statistics, failures.
#include "vilmep/ai/relays.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/error.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/exceptions.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/error_chain.hpp"

namespace vilmep::ai {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Serves both as the billing record inside scripted payloads and as the usage expected back, so
// changing a number here also means changing the literal 12, 5 and 0.25 in the checks.
const Json kBilling = {{"input_tokens", 12}, {"output_tokens", 5}, {"cost", 0.25}};

// Wraps a payload in the backend's success envelope. The relay clients are expected to take the
// payload out again, so tests compare against the payload and not this wrapper.
StandinReply relay_reply(const Json& payload) {
  return StandinReply::json(200, {{"success", true}, {"payload", payload}, {"response_code", 200}});
}

// The Gemini relay's pair as one value, so that one table serves all three relays.
aio::Awaitable<json::Json> gemini_as_json(json::Json params, std::optional<Seconds> timeout,
                                          std::optional<std::string> name) {
  // The parameters are taken by value, so the coroutine's frame owns them while the relay call is
  // suspended.
  GeminiRelayReply reply = co_await gemini_relay(std::move(params), timeout, std::move(name));
  co_return json::Json{{"response", reply.response}, {"usage", reply.usage}};
}

using RelayCall = std::function<aio::Awaitable<json::Json>(std::optional<Seconds> timeout,
                                                           std::optional<std::string> name)>;

// One row of the table that lets the same test body run against all three clients.
struct Relay {
  const char* route;
  const char* subject;  // as the failure message writes it
  // Builds a fresh awaitable each time it is invoked, with the time-out and model name left to the
  // test. An awaitable stored here could be awaited just once.
  RelayCall call;
};

const Json kGeminiRequest = {{"model", "gemini-3-pro"},
                             {"contents", {{{"role", "user"}, {"parts", {{{"text", "hi"}}}}}}},
                             {"config", {{"temperature", 0.5}}}};
const Json kOpenAIRequest = {{"model", "gpt-6"},
                             {"input", {{{"role", "user"}, {"content", "hi"}}}}};
const Json kGenericRequest = {{"model", "claude-5"},
                              {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

// The order is Gemini, OpenAI, generic. Some tests pair this list by index with their own case
// tables, so a relay added or moved here needs the same change there.
std::vector<Relay> relays() {
  return {
      {"gemini_relay", "Gemini",
       [](std::optional<Seconds> t, std::optional<std::string> n) {
         return gemini_as_json(kGeminiRequest, t, std::move(n));
       }},
      {"openai_relay", "OpenAI",
       [](std::optional<Seconds> t, std::optional<std::string> n) {
         return openai_relay(kOpenAIRequest, t, std::move(n));
       }},
      {"generic_relay", "generic",
       [](std::optional<Seconds> t, std::optional<std::string> n) {
         return generic_relay(LlmFamily::ANTHROPIC, kGenericRequest, t, std::move(n));
       }},
  };
}

// Awaits `body`, then the analytics sends it started (they would end with the loop otherwise).
aio::Awaitable<json::Json> then_drain(aio::Awaitable<json::Json> body) {
  // A co_await is not allowed inside a catch handler, so the failure is stored, the background
  // sends are awaited outside the handler, and the failure is rethrown afterwards.
  std::exception_ptr failure;
  json::Json out;
  try {
    out = co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, so a test that expects no statistics cannot pass merely
  // because a send was still pending.
  co_await vilmep::testing::drain_background_tasks();
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// Signs in for an hour, then gives the tests two ways to run a relay: call() returns the answer
// and failure_of() returns the exception. Both go through then_drain, so logs, usage and analytics
// are settled when they return.
class RelaysTest : public vilmep::testing::BackendTest {
 protected:
  RelaysTest() { sign_in(1h); }

  json::Json call(aio::Awaitable<json::Json> body) { return run(then_drain(std::move(body))); }

  // Returns null when the call succeeds, so a test that expects a failure has to check the result
  // or its message chain.
  std::exception_ptr failure_of(aio::Awaitable<json::Json> body) {
    try {
      call(std::move(body));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // The "vm_llm_stats" events sent so far.
  std::vector<Json> llm_stats() {
    std::vector<Json> out;
    for (const test_support::StandinRequest& r : standin().requests_for("analytics")) {
      // Looks at the first event of each analytics request; other event names are skipped.
      const Json event = r.json()["events"][0];
      if (event["name"] == "vm_llm_stats") out.push_back(event["params"]);
    }
    return out;
  }

  std::vector<std::string> log_lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Runs one successful call per relay and checks what was sent, what came back and what was
// counted. The cases stand in the same order as relays().
TEST_F(RelaysTest, EachRelaySendsItsEnvelopeAndAnswersItsPayload) {
  struct Case {
    Json payload;
    Json envelope;  // the opened body the backend receives
    Json answer;
    const char* family;
  };
  const Json gemini_payload = {{"candidates", {{{"content", {{"parts", {{{"text", "ok"}}}}}}}}},
                               {"sdk_http_response", {{"headers", Json::object()}}},
                               {"vilmep_billing", kBilling}};
  const Json chat_payload = {{"choices", {{{"message", {{"content", "ok"}}}}}},
                             {"vilmep_billing", kBilling}};
  // Gemini's envelope is the request itself with the model name added at its end, whereas the
  // other two put the request under "call_params".
  Json gemini_envelope = kGeminiRequest;
  gemini_envelope["llm_model_name"] = "MODEL_X";
  // The Gemini answer splits the payload: the candidates stay in "response", the billing record
  // becomes "usage", and "sdk_http_response" is dropped. The other two relays answer the payload
  // whole, billing included.
  const std::vector<Case> cases = {
      {gemini_payload,
       gemini_envelope,
       {{"response", {{"candidates", gemini_payload["candidates"]}}}, {"usage", kBilling}},
       "GEMINI"},
      {chat_payload,
       {{"call_params", kOpenAIRequest}, {"llm_model_name", "MODEL_X"}},
       chat_payload,
       "OPENAI"},
      {chat_payload,
       {{"llm_family", "ANTHROPIC"},
        {"call_params", kGenericRequest},
        {"llm_model_name", "MODEL_X"}},
       chat_payload,
       "ANTHROPIC"},
  };
  const std::vector<Relay> all = relays();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].route);
    // Requests and usage are reset for each relay; otherwise the second round would see 24 input
    // tokens instead of 12 and the first round's statistics event as well.
    standin().clear_requests();
    session().usage = {};
    standin().script(all[i].route, relay_reply(cases[i].payload));

    const json::Json answer = call(all[i].call(std::nullopt, "MODEL_X"));
    // Dumped texts are compared, so the key order and the written form of numbers must match too.
    EXPECT_EQ(answer.dump(), cases[i].answer.dump());

    const std::vector<test_support::StandinRequest> seen = standin().requests_for(all[i].route);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].json().dump(), cases[i].envelope.dump());
    // The token is the one sign_in stored in the session, sent as a bearer credential.
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + *session().auth.firebase_id_token);
    EXPECT_EQ(seen[0].header("X-Vilmep-Encrypted"), "true");

    // The session totals come from the payload's "vilmep_billing" record.
    EXPECT_EQ(session().usage.input_tokens, 12);
    EXPECT_EQ(session().usage.output_tokens, 5);
    EXPECT_DOUBLE_EQ(session().usage.session_cost, 0.25);

    const std::vector<Json> stats = llm_stats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0]["input_tokens"], 12);
    EXPECT_EQ(stats[0]["output_tokens"], 5);
    // The duration differs from run to run, so just its type is checked: a whole number, not a
    // fraction.
    EXPECT_TRUE(stats[0]["duration"].is_number_integer()) << stats[0].dump();
    EXPECT_EQ(stats[0]["model_name"], "MODEL_X");
    EXPECT_EQ(stats[0]["llm_family"], cases[i].family);
  }
}

// The payload has no billing record and the call has no model name. The call must still succeed
// and hand back the payload, with one warning, no statistics event and unchanged totals.
TEST_F(RelaysTest, WithoutAModelNameOrUsageRecordNothingIsCounted) {
  const Json payload = {{"id", "r1"}, {"output", Json::array()}};
  for (const Relay& relay : relays()) {
    SCOPED_TRACE(relay.route);
    standin().clear_requests();
    // Cleared for each relay, so the check below means exactly one warning per call.
    log_.clear();
    standin().script(relay.route, relay_reply(payload));

    const json::Json answer = call(relay.call(30s, std::nullopt));
    // The Gemini pair still has its "usage" key, with null in it, when the payload carries no
    // billing.
    if (std::string(relay.route) == "gemini_relay") {
      EXPECT_EQ(answer, (Json{{"response", payload}, {"usage", nullptr}}));
    } else {
      EXPECT_EQ(answer, payload);
    }
    // Without a model name the key is left out altogether, not sent as null.
    EXPECT_FALSE(standin().requests_for(relay.route)[0].json().contains("llm_model_name"));
    EXPECT_EQ(log_lines_with("no usage info"),
              std::vector<std::string>{"WARNING LLM call succeeded but returned no usage info."});
    EXPECT_TRUE(llm_stats().empty());
    EXPECT_EQ(session().usage.input_tokens, 0);
  }
}

TEST_F(RelaysTest, WithoutAnIdTokenNothingIsSent) {
  // An empty token counts as not being signed in.
  session().auth.firebase_id_token = "";
  for (const Relay& relay : relays()) {
    SCOPED_TRACE(relay.route);
    const std::exception_ptr failure = failure_of(relay.call(30s, "MODEL_X"));
    // The chain holds a single message: this error is raised directly and not wrapped in "Failed
    // to call", as the backend failures are.
    EXPECT_EQ(vilmep::testing::chain_messages(failure),
              std::vector<std::string>{std::string("User not authenticated. Cannot call ") +
                                       relay.subject + " proxy."});
  }
  // Looks at all routes, so neither a relay request nor an analytics send may have gone out for
  // any of the three.
  EXPECT_TRUE(standin().requests().empty());
}

// A refusal is wrapped once: the outer message names the relay, and the HTTP error with status 402
// stays beneath it for callers that search the chain.
TEST_F(RelaysTest, ABackendRefusalKeepsItsStatusInTheCauseChain) {
  for (const Relay& relay : relays()) {
    SCOPED_TRACE(relay.route);
    log_.clear();
    standin().script(relay.route, StandinReply::json(402, {{"success", false}}));

    const std::exception_ptr failure = failure_of(relay.call(30s, "MODEL_X"));
    const std::vector<std::string> chain = vilmep::testing::chain_messages(failure);
    // Fatal, because chain[1] is used below to build the expected log line.
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], std::string("Failed to call ") + relay.subject + " proxy");
    EXPECT_FALSE(aio::holds<VilmepError>(failure));
    const auto status = vilmep::testing::find_in_chain<http::StatusError>(failure);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->status(), 402);
    // The log line must carry the inner message, since the outer one says nothing of the cause.
    // The match is on the start, so text may follow it.
    EXPECT_THAT(log_.lines(), Contains(StartsWith(std::string("ERROR Error calling ") +
                                                  relay.subject + " proxy function: " + chain[1])));
  }
  EXPECT_EQ(session().usage.input_tokens, 0);
  EXPECT_TRUE(llm_stats().empty());
}

// Each relay gets a different time-out, which checks at the same time how whole and fractional
// seconds are written: 500 ms becomes "0.5s".
TEST_F(RelaysTest, AStalledRelayEndsWithTheTimeOutError) {
  struct Case {
    Seconds timeout;
    const char* written;
  };
  const std::vector<Case> cases = {{1s, "1"}, {500ms, "0.5"}, {1500ms, "1.5"}};
  const std::vector<Relay> all = relays();
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].route);
    log_.clear();
    // The delayed reply is a valid one with billing, so the zero usage checked at the end shows
    // that a reply given up on is not counted.
    StandinReply stalled = relay_reply({{"vilmep_billing", kBilling}});
    stalled.delay = 120s;  // far beyond the time-out; the stand-in's end cuts it short
    standin().script(all[i].route, stalled);

    const std::exception_ptr failure = failure_of(all[i].call(cases[i].timeout, "MODEL_X"));
    const std::string subject = all[i].subject;
    // This message begins with the subject, so "generic" is capitalised here, while it stays in
    // lower case inside the other messages.
    const std::string expected = (subject == "generic" ? std::string("Generic") : subject) +
                                 " proxy timed out after " + cases[i].written + "s";
    EXPECT_TRUE(aio::holds<VilmepTimeoutError>(failure));
    const std::vector<std::string> chain = vilmep::testing::chain_messages(failure);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], expected);
    // The HTTP client's own time-out stays in the chain beneath the VilmepTimeoutError.
    const auto cause = vilmep::testing::find_in_chain<http::Error>(failure);
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->kind(), http::ErrorKind::kTimeout);
    // The whole log is compared: one warning, with no ERROR line as for a refusal.
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARNING " + expected});
  }
  EXPECT_EQ(session().usage.input_tokens, 0);
}

// The caller gives up after 300 ms while the relay's own limit is 60 s, so the call ends by
// cancellation from outside and not by the relay's time-out.
TEST_F(RelaysTest, ACancelledCallLogsAndCountsNothing) {
  StandinReply stalled = relay_reply({{"vilmep_billing", kBilling}});
  stalled.delay = 120s;
  standin().script("openai_relay", stalled);
  const std::exception_ptr failure =
      failure_of([](std::optional<Seconds> t) -> aio::Awaitable<json::Json> {
        aio::Awaitable<json::Json> call = openai_relay(kOpenAIRequest, t, "MODEL_X");
        co_return co_await aio::wait_for(std::move(call), 300ms);
      }(60s));
  // The error is the one from wait_for, not VilmepTimeoutError: the relay must let the
  // cancellation through without turning it into an error of its own.
  EXPECT_TRUE(aio::holds<aio::TimeoutError>(failure));
  // The relay's time-out and failure messages both contain "proxy", so an empty result rules out
  // both.
  EXPECT_TRUE(log_lines_with("proxy").empty());
  EXPECT_EQ(session().usage.input_tokens, 0);
}

// Covers three replies with status 200 that hold no usable payload: the key is absent, its value
// is null, or the JSON breaks off. A good status alone must not make the call succeed.
TEST_F(RelaysTest, AMalformedReplyFailsAndCountsNothing) {
  for (const Json& body :
       {Json{{"success", true}}, Json{{"success", true}, {"payload", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    standin().script("openai_relay", StandinReply::json(200, body));
    const std::exception_ptr failure = failure_of(openai_relay(kOpenAIRequest, 30s, "M"));
    EXPECT_THAT(vilmep::testing::chain_messages(failure)[0], HasSubstr("payload"));
  }
  // The content type says JSON but the text is cut short, so the failure arises in parsing; the
  // parse error must remain in the chain under the usual outer message.
  standin().script("openai_relay", StandinReply::text(200, "{\"payload\": {", "application/json"));
  const std::exception_ptr malformed = failure_of(openai_relay(kOpenAIRequest, 30s, "M"));
  EXPECT_EQ(vilmep::testing::chain_messages(malformed)[0], "Failed to call OpenAI proxy");
  EXPECT_TRUE(vilmep::testing::find_in_chain<json::ParseError>(malformed).has_value());
  EXPECT_EQ(session().usage.input_tokens, 0);
  EXPECT_TRUE(llm_stats().empty());
}

// The Gemini parameters are checked before anything is sent. The third case hides a binary value
// inside "config", so the check has to go below the top level.
TEST_F(RelaysTest, GeminiRequestsThatAreNotPlainObjectsNeverLeave) {
  struct Case {
    Json params;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Json::array(), "Input must be a dictionary, but got array"},
      {nullptr, "Input must be a dictionary, but got null"},
      {{{"config", {{"x", Json::binary({1, 2})}}}},
       "Unsupported type found during conversion: binary"},
  };
  for (const Case& c : cases) {
    const std::exception_ptr failure = failure_of(gemini_as_json(c.params, 30s, "M"));
    // The error reaches the caller as it was raised, with no "Failed to call" around it.
    EXPECT_TRUE(aio::holds<std::invalid_argument>(failure));
    EXPECT_EQ(vilmep::testing::chain_messages(failure), std::vector<std::string>{c.message});
  }
  EXPECT_TRUE(standin().requests().empty());
  // The counterpart: a plain request comes through the same conversion unchanged, key order
  // included.
  EXPECT_EQ(params_to_dict(kGeminiRequest).dump(), kGeminiRequest.dump());
}

TEST(RelayTimeout, GivenTimeOutsStandAndTheRestFollowTheInputTokens) {
  // The cases below rest on this: if "a" were not one token, the two lists would no longer lie on
  // either side of the limit.
  ASSERT_EQ(count_input_tokens("a"), 1);
  // One token short of the limit, so a one-token instruction is enough to reach it.
  const Json tokens_49999 = Json(std::vector<std::string>(49'999, "a"));
  const Json tokens_50000 = Json(std::vector<std::string>(50'000, "a"));
  struct Case {
    const char* why;
    std::optional<Seconds> proxy_timeout;
    Json input;
    Json system_instruction;
    Seconds expected;
  };
  // A given time-out wins whatever the input size, and 0 counts as given. Otherwise input and
  // instruction are added up: 49,999 tokens give 600 s, and 49,999 + 1 = 50,000 give 900 s. The
  // instruction may be a string or a content object with parts.
  const std::vector<Case> cases = {
      {"given 0", 0s, tokens_50000, nullptr, 0s},
      {"given 30.5", Seconds(30.5), tokens_50000, nullptr, Seconds(30.5)},
      {"49,999 tokens", std::nullopt, tokens_49999, nullptr, 600s},
      {"50,000 tokens", std::nullopt, tokens_50000, nullptr, 900s},
      {"the instruction counts too", std::nullopt, tokens_49999, "a", 900s},
      {"an empty instruction adds nothing", std::nullopt, tokens_49999, "", 600s},
      {"an instruction as content",
       std::nullopt,
       tokens_49999,
       {{"parts", {{{"text", "a"}}}}},
       900s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::relay_timeout(c.proxy_timeout, c.input, c.system_instruction, nullptr),
              c.expected)
        << c.why;
  }
}

// Whole seconds are written without a decimal point and fractions without padding, so 600 s is
// "600" and not "600.0". The time-out messages shown to callers depend on this form.
TEST(RelayTimeout, TimeOutsAreWrittenInTheirPlainForm) {
  const std::vector<std::pair<Seconds, std::string>> cases = {
      {600s, "600"}, {Seconds(30.5), "30.5"}, {0s, "0"}, {Seconds(0.1), "0.1"}, {1800s, "1800"}};
  for (const auto& [seconds, written] : cases)
    EXPECT_EQ(internal::format_timeout(seconds), written);
}

}  // namespace
}  // namespace vilmep::ai
