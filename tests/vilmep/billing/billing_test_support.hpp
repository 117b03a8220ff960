// The billing tests' fixture: a signed-in session against the backend stand-in, with helpers to
// run a coroutine and the analytics sends it started, to read the analytics events sent, and to
// build expected styled prints.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"

#include "vilmep/billing/balance.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/eventually.hpp"

namespace vilmep::testing {

class BillingTest : public BackendTest {
 protected:
  std::string token() { return session().auth.firebase_id_token.value_or(""); }

  std::optional<double> read_balance() { return run(get_user_balance(kUserId, token())); }

  // Sets the billing document's balance (dollars) and, when `card`, a saved payment method.
  void put_billing(double balance, bool card) {
    json::Json fields = json::Json::object();
    fields["balance_musd"] = {{"integerValue", std::to_string(std::llround(balance * 1e6))}};
    if (card) {
      fields["stripe_customer_id"] = {{"stringValue", "cus_test"}};
      fields["stripe_payment_method_id"] = {{"stringValue", "pm_test"}};
    }
    standin().put_document("billing/uid-1", fields);
  }

  // Runs `body` and then every background task it left (the analytics sends).
  template <class T>
  T run_and_drain(aio::Awaitable<T> body) {
    return run(then_drain(std::move(body)));
  }

  // Starts `command` as a task, cancels it once the backend has received its request on `route`
  // and waits for it to end.
  void run_and_cancel(aio::Awaitable<void> command, std::string route) {
    run_and_drain(cancel_when_sent(std::move(command), std::move(route)));
  }

  // The analytics events sent so far, as "<name> <params JSON>" ("<name>" without params).
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& request : standin().requests_for("analytics")) {
      const json::Json record = request.json();
      for (const json::Json& event : record["events"]) {
        std::string line = event["name"].get<std::string>();
        if (event.contains("params") && !event["params"].empty())
          line += " " + json::dumps_line(event["params"]);
        out.push_back(line);
      }
    }
    return out;
  }

  static Printed styled(StyledText segments) {
    return Printed{plain_text(segments), "", std::move(segments)};
  }

 private:
  aio::Awaitable<void> cancel_when_sent(aio::Awaitable<void> command, std::string route) {
    aio::Task<void> task = aio::spawn(std::move(command), "command");
    auto sent = [this, &route] { return !standin().requests_for(route).empty(); };
    EXPECT_TRUE(co_await test_support::co_eventually(sent)) << route;
    task.cancel();
    try {
      co_await task;
    } catch (const aio::Cancelled&) {
    }
  }
};

}  // namespace vilmep::testing
