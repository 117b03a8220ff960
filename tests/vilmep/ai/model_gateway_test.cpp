// The model gateway with scripted providers: fail-over with checkpoint reverts, the payment
// top-up and retry, headroom skips, answer validation, what passes through untouched.
#include "vilmep/ai/model_gateway.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/files.hpp"
#include "base/http/error.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/file_versions.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/project_file.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using ai::GatewayOptions;
using ai::ModelParams;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The three reach three different providers, in this order: openai, gemini, generic. Fail-over
// tests can therefore tell from the provider alone which model was called.
const std::vector<LlmModel> kThree = {LlmModel::GPT_6_LUNA_HIGH, LlmModel::GEMINI_3_1_FLASH_LITE,
                                      LlmModel::GROK_4_6_HIGH};

// A relay failure as the providers raise it: the backend's status error nested two deep.
[[noreturn]] void throw_relay_failure(int status) {
  // Each handler wraps the exception in flight, so the StatusError ends up innermost and the
  // VilmepError outermost. The outer message holds no status, which forces the code under test to
  // walk the chain to find a 402.
  try {
    try {
      throw http::StatusError(status, "{}", "HTTP " + std::to_string(status));
    } catch (...) {
      std::throw_with_nested(std::runtime_error("Failed to call OpenAI proxy"));
    }
  } catch (...) {
    std::throw_with_nested(VilmepError("Problem using the provider"));
  }
}

// Gives a test a signed-in session and a checkpoint in which a.txt reads "original". A test spoils
// the file from inside a scripted attempt and then reads it back: "original" means a revert took
// place, any other text means none did.
class ModelGateway : public BillingTest {
 protected:
  ModelGateway() {
    sign_in(std::chrono::hours(1));
    // The file has to exist before the checkpoint is made, since the checkpoint is what later
    // reverts return to.
    write_file(dir_.path() / "a.txt", "original\n");
    create_new_checkpoint({"a.txt"});
  }

  // Reverting is on by default here, as in a goal step; a test that wants none passes its own
  // options.
  json::Json gateway(std::vector<LlmModel> models, std::string prompt = "Do it",
                     ModelParams params = {},
                     GatewayOptions options = {.revert_checkpoint = true}) {
    return run_and_drain(ai::model_gateway(std::move(models), std::move(prompt), std::move(params),
                                           std::move(options)));
  }

  // Runs a request that must fail; answers its error after the analytics sends went out.
  std::exception_ptr gateway_error(std::vector<LlmModel> models) {
    // The list is a parameter, so the coroutine frame owns it. The error is caught inside the
    // coroutine, which then completes normally and lets the drain go on to the pending sends.
    auto body = [](std::vector<LlmModel> m) -> aio::Awaitable<std::exception_ptr> {
      std::exception_ptr error;
      try {
        co_await ai::model_gateway(std::move(m), "Do it", {}, {.revert_checkpoint = true});
      } catch (...) {
        error = std::current_exception();
      }
      co_return error;
    };
    std::exception_ptr error = run_and_drain(body(std::move(models)));
    // EXPECT rather than ASSERT, because the fatal macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(error) << "the request did not fail";
    return error;
  }

  // Gives the message of the outermost exception only, without the nested ones, and "?" for a
  // thrown object that is not a std::exception. The pointer must not be null, as rethrowing a null
  // one is undefined.
  static std::string what(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "?";
    }
  }

  std::string file() { return files::read_file(dir_.path() / "a.txt"); }
  // A tool of the attempt rewrites a.txt, as the file tools record it.
  void spoil(const std::string& text) {
    const ProjectFile file = ProjectFile::locate("a.txt");
    // The old version is taken before the write, because afterwards the disk holds only the new
    // text; the note needs both.
    const FileVersion before = current_version(file);
    write_file(dir_.path() / "a.txt", text);
    note_file_written(file, before, version_of_bytes(text));
  }

  // The analytics events whose name starts with "vm_model_failover" or "vm_all_models_fail".
  std::vector<std::string> failover_events() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test that does
      // not search the rest of the string.
      if (e.rfind("vm_model_failover", 0) == 0 || e.rfind("vm_all_models_fail", 0) == 0)
        out.push_back(e);
    }
    return out;
  }

  // Failed attempts in the order they were logged, so index 0 belongs to the first model that
  // failed.
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (const auto& line : log_.lines()) {
      if (line.rfind("WARNING LLM call with", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// Two attempts edit the file and fail in different ways, one with a plain error and one with an
// invalid-response error. Both count as model failures, and both edits are gone before the next
// attempt starts.
TEST_F(ModelGateway, FailedModelsAreRevertedAndTheNextOneAnswers) {
  std::vector<std::string> seen_before_attempt;
  ScriptedProviders providers([&](const ProviderCallRecord& call) -> ai::ProviderReply {
    // Read before this attempt spoils the file, so the entry shows what the previous attempt's
    // revert left behind.
    seen_before_attempt.push_back(file());
    if (call.index == 0) {
      spoil("first model's edit\n");
      throw std::runtime_error("boom one");
    }
    if (call.index == 1) {
      spoil("second model's edit\n");
      throw VilmepInvalidResponseError("LLM made 3 consecutive invalid responses");
    }
    return answer("the answer");
  });

  EXPECT_EQ(gateway(kThree), json::Json::array({"the answer"}));
  EXPECT_EQ(seen_before_attempt,
            (std::vector<std::string>{"original\n", "original\n", "original\n"}));
  ASSERT_EQ(providers.calls().size(), 3u);
  EXPECT_EQ(providers.calls()[0].provider, "openai");
  EXPECT_EQ(providers.calls()[1].provider, "gemini");
  EXPECT_EQ(providers.calls()[2].provider, "generic");
  EXPECT_THAT(warnings(),
              ElementsAre("WARNING LLM call with GPT_6_LUNA_HIGH failed: boom one",
                          "WARNING LLM call with GEMINI_3_1_FLASH_LITE failed: LLM made 3 "
                          "consecutive invalid responses"));
  // The matcher demands exactly two events, so it also proves that no "vm_all_models_fail" is sent
  // when a later model answers. fail_count is the running number of failures in the request: 1 for
  // the first model, 2 for the second.
  EXPECT_THAT(
      failover_events(),
      UnorderedElementsAre(
          HasSubstr(
              R"("model_name": "GPT_6_LUNA_HIGH", "model_family": "OPENAI", "fail_count": 1)"),
          HasSubstr(
              R"("model_name": "GEMINI_3_1_FLASH_LITE", "model_family": "GEMINI", "fail_count": 2)")));
}

// The same model is listed twice and is attempted twice, so the list is not stripped of
// duplicates. The caller gets the error of the last attempt, "failure 1", not of the first.
TEST_F(ModelGateway, AllModelsFailingRaisesTheLastErrorAfterOneMoreRevert) {
  ScriptedProviders providers([&](const ProviderCallRecord& call) -> ai::ProviderReply {
    spoil("edit " + std::to_string(call.index));
    throw std::runtime_error("failure " + std::to_string(call.index));
  });
  EXPECT_EQ(what(gateway_error({LlmModel::GPT_6_LUNA_HIGH, LlmModel::GPT_6_LUNA_HIGH})),
            "failure 1");
  // The last attempt wrote "edit 1", so this holds only if a revert also follows the final
  // failure, when no further model is left to try.
  EXPECT_EQ(file(), "original\n");
  EXPECT_EQ(providers.calls().size(), 2u);
  EXPECT_THAT(log_.lines(), ::testing::Contains("ERROR All configured LLM models failed."));
  // Each event is its own background send: they may arrive in any order.
  EXPECT_THAT(failover_events(),
              UnorderedElementsAre(HasSubstr("fail_count\": 1"), HasSubstr("fail_count\": 2"),
                                   "vm_all_models_fail"));
}

TEST_F(ModelGateway, RequestsOutsideAGoalStepNeverRevert) {
  ScriptedProviders providers([&](const ProviderCallRecord& call) -> ai::ProviderReply {
    if (call.index == 0) {
      spoil("kept\n");
      throw std::runtime_error("boom");
    }
    return answer("ok");
  });
  // Empty options replace the fixture's default. The next model then works on top of what the
  // failed one wrote.
  EXPECT_EQ(gateway(kThree, "Do it", {}, {}), json::Json::array({"ok"}));
  EXPECT_EQ(file(), "kept\n");
}

// With an empty list there is no earlier error to pass on, so a general one is raised and no
// provider is called.
TEST_F(ModelGateway, NoModelsRaisesTheGeneralError) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("never"); });
  try {
    gateway({});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "No LLM models were provided or all models failed without an explicit "
                 "exception.");
  }
  EXPECT_THAT(providers.calls(), IsEmpty());
}

// An abort is a signal to the caller, not a failure of the model: the second model is not tried,
// the edit "launched" stays and no event is sent.
TEST_F(ModelGateway, AbortChatPassesStraightThrough) {
  ScriptedProviders providers([&](const ProviderCallRecord&) -> ai::ProviderReply {
    spoil("launched\n");
    throw VilmepAbortChat("goal started");
  });
  EXPECT_THROW(gateway(kThree), VilmepAbortChat);
  EXPECT_EQ(providers.calls().size(), 1u);
  EXPECT_EQ(file(), "launched\n");
  EXPECT_THAT(failover_events(), IsEmpty());
}

TEST_F(ModelGateway, CancellationIsNeverAModelFailure) {
  // Call 0 is set to hang, so "late" is not delivered and the request is still in flight when the
  // cancel arrives.
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("late"); },
                              /*hang=*/{0});
  // Written before the request starts and still there afterwards, which shows that a cancelled
  // request does not revert, although reverting is on.
  spoil("in flight\n");
  // Cancels the request once its first attempt is under way.
  EXPECT_TRUE(run_and_drain(
      testing::cancel_once(ai::model_gateway(kThree, "Do it", {}, {.revert_checkpoint = true}),
                           [&providers] { return !providers.calls().empty(); })));
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_EQ(file(), "in flight\n");
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_THAT(failover_events(), IsEmpty());
}

// A 402 is first met with a top-up instead of a move to the next model. Call 0 is refused, the
// top-up succeeds, and call 1 goes to the same GPT_6_LUNA_HIGH. The refusal leaves no fail-over
// event, as the model did answer in the end.
TEST_F(ModelGateway, PaymentRefusalTopsUpOnceAndRetriesTheSameModel) {
  session().user_settings["balance"] =
      json::parse(R"({"auto_charge": true, "charge_amount": 10, "trigger_balance": 2})");
  put_billing(50.0, /*card=*/true);
  ScriptedProviders providers([](const ProviderCallRecord& call) -> ai::ProviderReply {
    if (call.index == 0) throw_relay_failure(402);
    return answer("paid");
  });
  EXPECT_EQ(gateway(kThree), json::Json::array({"paid"}));
  ASSERT_EQ(providers.calls().size(), 2u);
  EXPECT_EQ(providers.calls()[1].model, LlmModel::GPT_6_LUNA_HIGH);
  EXPECT_THAT(failover_events(), IsEmpty());
  EXPECT_THAT(log_.lines(), ::testing::Contains("INFO Top-up succeeded; retrying LLM call once"));
}

TEST_F(ModelGateway, SecondRefusalOnTheRetryFailsTheModel) {
  session().user_settings["balance"] =
      json::parse(R"({"auto_charge": true, "charge_amount": 10, "trigger_balance": 2})");
  put_billing(50.0, /*card=*/true);
  ScriptedProviders providers([](const ProviderCallRecord& call) -> ai::ProviderReply {
    // Calls 0 and 1 are both refused. The top-up buys one retry, so the second refusal fails the
    // model and call 2 goes to the next in the list.
    if (call.index < 2) throw_relay_failure(402);
    return answer("second model");
  });
  EXPECT_EQ(gateway(kThree), json::Json::array({"second model"}));
  ASSERT_EQ(providers.calls().size(), 3u);
  EXPECT_EQ(providers.calls()[2].model, LlmModel::GEMINI_3_1_FLASH_LITE);
  // One event for two refused calls: a model's retry does not count as a failure of its own.
  EXPECT_THAT(failover_events(), ElementsAre(HasSubstr("GPT_6_LUNA_HIGH")));
}

// With auto_charge off and no card the top-up is refused, and without a top-up there is no retry:
// two models give two calls, not four. Both still count as failed, hence two fail-over events and
// the final "vm_all_models_fail".
TEST_F(ModelGateway, RefusedTopUpPrintsOnceAndFailsEveryRefusedModel) {
  session().user_settings["balance"] = json::parse(R"({"auto_charge": false})");
  put_billing(0.05, /*card=*/false);
  ScriptedProviders providers(
      [](const ProviderCallRecord&) -> ai::ProviderReply { throw_relay_failure(402); });
  std::exception_ptr error = gateway_error({LlmModel::GPT_6_LUNA_HIGH, LlmModel::GROK_4_6_HIGH});
  EXPECT_EQ(what(error), "Insufficient balance, unable to continue.");
  // The message is now the one about the balance, yet the 402 can still be found in the error, so
  // callers can go on recognising a payment refusal.
  EXPECT_TRUE(ai::exception_is_402(error));
  EXPECT_EQ(providers.calls().size(), 2u);
  int red_lines = 0;
  // Two models were refused, but the user is told once per request; the same holds for the
  // "vm_low_balance" event below.
  for (const auto& p : app_.printed) {
    if (p == Printed{"\nInsufficient balance, unable to continue.", "red"}) ++red_lines;
  }
  EXPECT_EQ(red_lines, 1);
  int low_balance = 0;
  // The comparison yields 0 or 1, so the sum is the number of matching events.
  for (const auto& e : events())
    low_balance += e.rfind("vm_low_balance", 0) == 0;
  EXPECT_EQ(low_balance, 1);
  // Each event is its own background send: they may arrive in any order.
  EXPECT_THAT(failover_events(),
              UnorderedElementsAre(HasSubstr("fail_count\": 1"), HasSubstr("fail_count\": 2"),
                                   "vm_all_models_fail"));
}

// An answer that does not fit the format fails its model just as a thrown error does. The first
// has a key the format lacks, the second misses "files", the third is not JSON, and only the
// fourth passes.
TEST_F(ModelGateway, AnswersAreCheckedAgainstTheResponseFormat) {
  ModelParams params;
  params.response_format = reply_schemas::Selections();
  ScriptedProviders providers([](const ProviderCallRecord& call) -> ai::ProviderReply {
    switch (call.index) {
      case 0:
        return answer(json::Json{{"files", json::Json::array()}, {"extra", 1}});
      case 1:
        return answer(json::Json::object());
      case 2:
        return answer("not json {");
      default:
        return answer(json::Json{{"files", {"src/a.py"}}});
    }
  });
  // Three answers are bad, so a fourth model is needed to reach the good one.
  std::vector<LlmModel> four = kThree;
  four.push_back(LlmModel::GPT_6_LUNA_HIGH);
  EXPECT_EQ(gateway(four, "Pick", params), json::parse(R"([{"files": ["src/a.py"]}])"));
  EXPECT_EQ(failover_events().size(), 3u);
  // Index 2 is the third failed attempt, the one that answered "not json {".
  EXPECT_THAT(warnings()[2], HasSubstr("LLM response was not valid JSON."));
}

// A reply without any answer has nothing to hold against the format. It is returned as an empty
// array after a single call, and no other model is tried.
TEST_F(ModelGateway, AnEmptyResultIsASuccessEvenWithAFormat) {
  ModelParams params;
  params.response_format = reply_schemas::Selections();
  ScriptedProviders providers([](const ProviderCallRecord&) { return ai::ProviderReply{}; });
  EXPECT_EQ(gateway(kThree, "Pick", params), json::Json::array());
  EXPECT_EQ(providers.calls().size(), 1u);
}

TEST_F(ModelGateway, PromptsAreSanitisedForTheProviderUnlessTheHistoryHoldsThem) {
  // The NUL is appended as a character of its own, because a std::string built from a literal
  // would stop at an embedded one.
  const std::string prompt = std::string("a<|endoftext|>b") + '\0' + "c";
  // What is removed depends on the provider. openai and generic lose the special token but keep
  // the NUL; gemini loses the NUL but keeps the token's text, giving "a<|endoftext|>bc".
  const std::string without_special = std::string("ab") + '\0' + "c";
  struct Case {
    LlmModel model;
    bool use_generic;
    bool in_history;
    std::string provider;
    std::string sent;
  };
  // The third row sends a Gemini model through the generic provider, and its prompt is then
  // treated the generic way: the route decides, not the model.
  const std::vector<Case> cases = {
      {LlmModel::GPT_6_LUNA_HIGH, false, false, "openai", without_special},
      {LlmModel::GEMINI_3_1_FLASH_LITE, false, false, "gemini", "a<|endoftext|>bc"},
      {LlmModel::GEMINI_3_1_FLASH_LITE, true, false, "generic", without_special},
      {LlmModel::GROK_4_6_HIGH, false, false, "generic", without_special},
      {LlmModel::GPT_6_LUNA_HIGH, false, true, "openai", prompt},
      {LlmModel::GEMINI_3_1_FLASH_LITE, false, true, "gemini", prompt},
  };
  for (const Case& c : cases) {
    ScriptedProviders providers([](const ProviderCallRecord&) { return answer("ok"); });
    ModelParams params;
    // The history already ends with a user message equal to the prompt. In that case the prompt
    // goes out untouched, token and NUL included.
    if (c.in_history) {
      params.messages = json::Json::array(
          {{{"role", "assistant"}, {"content", "hi"}}, {{"role", "user"}, {"content", prompt}}});
    }
    gateway({c.model}, prompt, params, {.use_generic = c.use_generic});
    ASSERT_EQ(providers.calls().size(), 1u);
    EXPECT_EQ(providers.calls()[0].provider, c.provider) << c.model.name();
    EXPECT_EQ(providers.calls()[0].prompt, c.sent) << c.model.name() << c.in_history;
  }
}

TEST_F(ModelGateway, McpBridgeToolsAreAddedToACopyOfTheToolList) {
  struct Case {
    std::optional<std::vector<std::string>> tools;
    std::optional<std::vector<std::string>> sent;
  };
  // The order matters: missing tools are appended in this sequence, after the caller's own.
  const std::vector<std::string> four = {"mcp_tool_lookup", "mcp_resource_lookup", "bind_mcp_tool",
                                         "open_mcp_resource"};
  // A tool already listed keeps its place and is not repeated, so "bind_mcp_tool" stays second and
  // three names follow. No list at all stays no list, while an empty list receives all four.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"view_file", "bind_mcp_tool"},
       std::vector<std::string>{"view_file", "bind_mcp_tool", "mcp_tool_lookup",
                                "mcp_resource_lookup", "open_mcp_resource"}},
      {std::nullopt, std::nullopt},
      {std::vector<std::string>{}, four},
  };
  for (const Case& c : cases) {
    ScriptedProviders providers([](const ProviderCallRecord&) { return answer("ok"); });
    ModelParams params;
    params.tools = c.tools;
    gateway({LlmModel::GPT_6_LUNA_HIGH}, "p", params, {.enable_mcp_bridge = true});
    EXPECT_EQ(providers.calls()[0].params.tools, c.sent);
    EXPECT_EQ(params.tools, c.tools);
    EXPECT_EQ(providers.calls()[0].loaded_mcp_bridge, json::Json::object());
  }
}

TEST_F(ModelGateway, HeadroomLeavesThirtyPercentOfTheWindowFree) {
  // GROK_4_6_HIGH has a 500000-token window: at most 350000 tokens are attempted.
  auto words = [](int n) {
    std::string s = "the";
    // The text has 3 characters for the first word and 4 for each further one, 4n - 1 in total, so
    // 4n is enough; for 350000 words that avoids regrowing a string of about 1.4 million
    // characters.
    s.reserve(4 * static_cast<std::size_t>(n));
    for (int i = 1; i < n; ++i)
      s += " the";
    return s;
  };
  const std::string at_threshold = words(350000);
  // The limits below rest on one token per word, so the test stops here if the tokenizer counts
  // otherwise.
  ASSERT_EQ(ai::count_tokens(at_threshold), 350000);
  // 70% of 500000 is 350000, and the limit itself is still allowed; one word more, 350001, is
  // skipped. The same text fits GPT_6_LUNA_HIGH, so the limit follows the model's own window.
  EXPECT_FALSE(ai::should_skip_for_headroom(at_threshold, LlmModel::GROK_4_6_HIGH));
  EXPECT_TRUE(ai::should_skip_for_headroom(at_threshold + " the", LlmModel::GROK_4_6_HIGH));
  EXPECT_FALSE(ai::should_skip_for_headroom(at_threshold + " the", LlmModel::GPT_6_LUNA_HIGH));

  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("big"); });
  EXPECT_EQ(gateway({LlmModel::GROK_4_6_HIGH, LlmModel::GPT_6_LUNA_HIGH}, at_threshold + " the"),
            json::Json::array({"big"}));
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_EQ(providers.calls()[0].model, LlmModel::GPT_6_LUNA_HIGH);
  EXPECT_THAT(log_.lines(),
              ::testing::Contains("INFO Skipping model GROK_4_6_HIGH: prompt 350001 > threshold "
                                  "350000 (context 500000, Headroom: 30%)"));
  // A skipped model was not attempted, so it leaves an INFO line but no fail-over event.
  EXPECT_THAT(failover_events(), IsEmpty());
}

// A replica reports the same window as the model it stands for, so the headroom limit is equal on
// both routes.
TEST(ModelGatewayParts, ContextSizesOfReplicasComeFromTheirTwin) {
  EXPECT_EQ(ai::get_effective_context_size(LlmModel::GROK_4_6_HIGH), 500000);
  EXPECT_EQ(ai::get_effective_context_size(LlmModel::OR_GROK_4_6_HIGH), 500000);
}

// The status decides, not the text: a StatusError of 402 is found bare or nested two deep, while a
// runtime_error saying "402", a thrown int 402 and a nested 404 are not refusals. A null pointer
// is accepted and means no.
TEST(ModelGatewayParts, PaymentRefusalsAreFoundAnywhereInTheNestedChain) {
  // Returns whatever the callable throws, of any type, or a null pointer if it returns normally.
  auto capture = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  EXPECT_TRUE(ai::exception_is_402(capture([] { throw http::StatusError(402, "", "HTTP 402"); })));
  EXPECT_TRUE(ai::exception_is_402(capture([] { throw_relay_failure(402); })));
  EXPECT_FALSE(ai::exception_is_402(capture([] { throw_relay_failure(404); })));
  EXPECT_FALSE(ai::exception_is_402(capture([] { throw std::runtime_error("402"); })));
  EXPECT_FALSE(ai::exception_is_402(capture([] { throw 402; })));
  EXPECT_FALSE(ai::exception_is_402(nullptr));
}

}  // namespace
}  // namespace vilmep::testing
