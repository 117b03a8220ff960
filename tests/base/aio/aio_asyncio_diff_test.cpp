// Where results, items or cancel requests could get lost, the runtime behaves as asyncio does:
// each scenario below has a twin in asyncio_reference.py, written step for step alike; both log
// what happens and the logs are compared line by line. Python 3.11 from Debian is the reference.
//
// Deliberate difference (the only one): a wait_for whose waiter is cancelled ends cancelled even
// when the inner task had already ended; asyncio 3.11 returns the inner value there and the cancel
// request is lost.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "tests/build_paths.hpp"

namespace {

using namespace std::chrono_literals;

using Log = std::vector<std::string>;

constexpr const char* kPython = "/usr/bin/python3";

struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

aio::Awaitable<void> settle() {
  for (int i = 0; i < 10; ++i)
    co_await aio::yield_now();
}

std::string shown(int v) {
  return "value " + std::to_string(v);
}
std::string shown(const std::string& v) {
  return "value " + v;
}

template <class T>
aio::Awaitable<void> report(Log& log, std::string name, aio::Task<T> task) {
  std::string line;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      line = "value None";
    } else {
      T v = co_await task;
      line = shown(v);
    }
  } catch (const aio::Cancelled&) {
    line = "cancelled";
  } catch (const aio::TimeoutError&) {
    line = "timed out";
  } catch (const std::exception& e) {
    line = std::string("error ") + e.what();
  }
  log.push_back(name + ": " + line);
}

// --- the scenarios (see asyncio_reference.py for what each shows) ---

aio::Awaitable<int> chain_c(Log& log, bool c_raises) {
  try {
    co_await aio::sleep(1h);
  } catch (const aio::Cancelled&) {
    log.push_back("c caught the cancel");
  }
  if (c_raises) throw ValueError("boom");
  co_return 42;
}

aio::Awaitable<int> chain_b(Log& log, bool c_raises) {
  co_return co_await aio::spawn(chain_c(log, c_raises));
}

aio::Awaitable<int> chain_a(Log& log, bool c_raises) {
  co_return co_await aio::spawn(chain_b(log, c_raises));
}

aio::Awaitable<void> chain(Log& log, bool c_raises) {
  auto ta = aio::spawn(chain_a(log, c_raises));
  co_await settle();
  ta.cancel();
  co_await report(log, "a", ta);
}

aio::Awaitable<void> chain_value(Log& log) {
  co_await chain(log, false);
}

aio::Awaitable<void> chain_error(Log& log) {
  co_await chain(log, true);
}

aio::Awaitable<int> getter(aio::Queue<int>& q) {
  co_return co_await q.get();
}

aio::Awaitable<void> queue_getter_cancelled_after_wake(Log& log) {
  aio::Queue<int> q;
  auto g1 = aio::spawn(getter(q));
  auto g2 = aio::spawn(getter(q));
  co_await settle();
  q.put_nowait(1);
  g1.cancel();
  co_await report(log, "g1", g1);
  co_await report(log, "g2", g2);
  log.push_back("left " + std::to_string(q.size()));
}

aio::Awaitable<void> queue_getter_outrun(Log& log) {
  aio::Queue<int> q;
  auto g1 = aio::spawn(getter(q));
  co_await settle();
  q.put_nowait(1);
  log.push_back("main took " + std::to_string(q.get_nowait()));
  co_await settle();
  log.push_back(std::string("g1 done ") + (g1.done() ? "True" : "False"));
  q.put_nowait(2);
  co_await report(log, "g1", g1);
}

aio::Awaitable<void> queue_putter_cancelled_after_wake(Log& log) {
  aio::Queue<int> q(1);
  q.put_nowait(1);
  auto p1 = aio::spawn(q.put(2));
  auto p2 = aio::spawn(q.put(3));
  co_await settle();
  log.push_back("took " + std::to_string(q.get_nowait()));
  p1.cancel();
  co_await report(log, "p1", p1);
  co_await report(log, "p2", p2);
  std::size_t left = q.size();
  log.push_back("left " + std::to_string(left) + " first " + std::to_string(q.get_nowait()));
}

aio::Awaitable<void> hold(Log& log, std::string name, aio::Semaphore& primitive) {
  auto held = co_await primitive.acquire();
  log.push_back(name + " holds it");
}

aio::Awaitable<void> lock_waiter_cancelled_after_wake(Log& log) {
  aio::Lock lock;
  auto held = co_await lock.acquire();
  auto w1 = aio::spawn(hold(log, "w1", lock));
  auto w2 = aio::spawn(hold(log, "w2", lock));
  co_await settle();
  held.release();
  w1.cancel();
  co_await report(log, "w1", w1);
  co_await report(log, "w2", w2);
  log.push_back(std::string("locked ") + (lock.locked() ? "True" : "False"));
}

aio::Awaitable<void> semaphore_waiter_cancelled_after_wake(Log& log) {
  aio::Semaphore sem(0);
  auto w1 = aio::spawn(hold(log, "w1", sem));
  auto w2 = aio::spawn(hold(log, "w2", sem));
  co_await settle();
  sem.release();
  w1.cancel();
  co_await report(log, "w1", w1);
  co_await report(log, "w2", w2);
  log.push_back("free " + std::to_string(sem.available()));
}

aio::Awaitable<std::string> wait_and_say(aio::Event& event) {
  co_await event.wait();
  co_return "woke";
}

aio::Awaitable<void> event_waiter_cancelled_after_wake(Log& log) {
  aio::Event event;
  auto w = aio::spawn(wait_and_say(event));
  co_await settle();
  event.set();
  w.cancel();
  co_await report(log, "w", w);
}

aio::Awaitable<int> cancel_self(bool fail) {
  aio::current_task().cancel();
  if (fail) throw ValueError("boom");
  co_return 1;
}

aio::Awaitable<void> self_cancel_then_return(Log& log) {
  co_await report(log, "returns", aio::spawn(cancel_self(false)));
  co_await report(log, "raises", aio::spawn(cancel_self(true)));
}

aio::Awaitable<int> swallow_then_wait(Log& log, aio::Event& event) {
  try {
    co_await aio::sleep(1h);
  } catch (const aio::Cancelled&) {
    log.push_back("caught");
  }
  co_await event.wait();
  co_return 5;
}

aio::Awaitable<void> cancel_while_running_then_return(Log& log) {
  aio::Event event;
  auto t = aio::spawn(swallow_then_wait(log, event));
  co_await settle();
  t.cancel();
  co_await settle();
  event.set();
  t.cancel();
  co_await report(log, "t", t);
}

aio::Awaitable<int> log_and_return(Log& log) {
  log.push_back("body ran");
  co_return 1;
}

aio::Awaitable<void> wait_for_zero(Log& log) {
  co_await report(log, "wait_for", aio::spawn(aio::wait_for(log_and_return(log), 0s)));
}

aio::Awaitable<int> wait_then_seven(aio::Event& event) {
  co_await event.wait();
  co_return 7;
}

aio::Awaitable<int> outer_wait_for(aio::Task<int> t) {
  co_return co_await aio::wait_for(t, 1h);
}

aio::Awaitable<void> wait_for_cancelled_after_inner_ended(Log& log) {
  aio::Event event;
  auto t = aio::spawn(wait_then_seven(event));
  auto w = aio::spawn(outer_wait_for(t));
  co_await settle();
  event.set();
  co_await aio::yield_now();
  log.push_back(std::string("inner done ") + (t.done() ? "True" : "False"));
  w.cancel();
  co_await report(log, "wait_for", w);
}

aio::Awaitable<int> cleaning_child(Log& log) {
  bool cancelled = false;
  try {
    co_await aio::sleep(1h);
  } catch (const aio::Cancelled&) {
    cancelled = true;
    log.push_back("child caught the cancel");
  }
  co_await aio::yield_now();
  log.push_back("child cleaned up");
  if (cancelled) throw aio::Cancelled{};
  co_return 1;
}

aio::Awaitable<int> cleaning_parent(Log& log, aio::Task<int> c) {
  bool cancelled = false;
  int value = 0;
  try {
    value = co_await c;
  } catch (const aio::Cancelled&) {
    cancelled = true;
    log.push_back("parent caught the cancel");
  }
  co_await aio::yield_now();
  log.push_back("parent cleaned up");
  if (cancelled) throw aio::Cancelled{};
  co_return value;
}

aio::Awaitable<void> cancel_parent_and_child(Log& log, bool child_first) {
  auto c = aio::spawn(cleaning_child(log));
  auto p = aio::spawn(cleaning_parent(log, c));
  co_await settle();
  if (child_first) {
    c.cancel();
    p.cancel();
  } else {
    p.cancel();
    c.cancel();
  }
  co_await report(log, "p", p);
  co_await report(log, "c", c);
}

aio::Awaitable<void> cancel_parent_then_child(Log& log) {
  co_await cancel_parent_and_child(log, false);
}

aio::Awaitable<void> cancel_child_then_parent(Log& log) {
  co_await cancel_parent_and_child(log, true);
}

aio::Awaitable<void> lock_released_without_holder(Log& log) {
  aio::Lock lock;
  auto held = co_await lock.acquire();
  held.release();
  try {
    lock.release();
  } catch (const std::runtime_error& e) {
    log.push_back(std::string("error ") + e.what());
  }
  auto again = co_await lock.acquire();
  auto second = aio::spawn(hold(log, "second", lock));
  co_await settle();
  log.push_back(std::string("second holder ") + (second.done() ? "True" : "False"));
  second.cancel();
  co_await report(log, "second", second);
}

struct Scenario {
  std::string name;
  std::function<aio::Awaitable<void>(Log&)> run;
  // Lines where our runtime differs from asyncio on purpose: asyncio's line, then ours.
  std::map<std::string, std::string> differs = {};
};

std::vector<Scenario> scenarios() {
  return {
      {"chain_value", chain_value},
      {"chain_error", chain_error},
      {"queue_getter_cancelled_after_wake", queue_getter_cancelled_after_wake},
      {"queue_getter_outrun", queue_getter_outrun},
      {"queue_putter_cancelled_after_wake", queue_putter_cancelled_after_wake},
      {"lock_waiter_cancelled_after_wake", lock_waiter_cancelled_after_wake},
      {"semaphore_waiter_cancelled_after_wake", semaphore_waiter_cancelled_after_wake},
      {"event_waiter_cancelled_after_wake", event_waiter_cancelled_after_wake},
      {"self_cancel_then_return", self_cancel_then_return},
      {"cancel_while_running_then_return", cancel_while_running_then_return},
      {"wait_for_zero", wait_for_zero},
      {"wait_for_cancelled_after_inner_ended",
       wait_for_cancelled_after_inner_ended,
       {{"wait_for: value 7", "wait_for: cancelled"}}},  // a cancel request is never lost
      {"cancel_parent_then_child", cancel_parent_then_child},
      {"cancel_child_then_parent", cancel_child_then_parent},
      {"lock_released_without_holder", lock_released_without_holder},
  };
}

// What asyncio logs, per scenario.
const std::map<std::string, Log>& reference() {
  static const std::map<std::string, Log> logs = [] {
    std::map<std::string, Log> out;
    std::string command =
        std::string(kPython) + " " + VILMEP_SOURCE_DIR "/tests/base/aio/asyncio_reference.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe))
      text.append(buf, n);
    if (pclose(pipe) != 0) return out;
    Log* current = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.rfind("== ", 0) == 0) {
        current = &out[line.substr(3)];
      } else if (current) {
        current->push_back(line);
      }
    }
    return out;
  }();
  return logs;
}

class AsyncioDifferential : public ::testing::TestWithParam<int> {};

TEST_P(AsyncioDifferential, LogsWhatAsyncioLogs) {
  Scenario s = scenarios()[GetParam()];
  auto it = reference().find(s.name);
  ASSERT_NE(it, reference().end())
      << "no asyncio log for " << s.name << " (is " << kPython << " installed?)";
  Log want = it->second;
  ASSERT_FALSE(want.empty());
  for (std::string& line : want) {
    auto d = s.differs.find(line);
    if (d != s.differs.end()) line = d->second;
  }
  Log got;
  aio::run(s.run(got), 1000ms);
  EXPECT_EQ(got, want);
}

TEST(AsyncioDifferentialTable, EveryReferenceScenarioHasATwin) {
  std::vector<std::string> ours;
  for (const Scenario& s : scenarios())
    ours.push_back(s.name);
  std::vector<std::string> theirs;
  for (const auto& [name, log] : reference())
    theirs.push_back(name);
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AsyncioDifferential,
                         ::testing::Range(0, static_cast<int>(scenarios().size())),
                         [](const auto& info) {
                           std::string n;
                           bool upper = true;
                           std::string name = scenarios()[info.param].name;
                           for (char ch : name) {
                             if (ch == '_') {
                               upper = true;
                             } else {
                               n += upper ? static_cast<char>(std::toupper(ch)) : ch;
                               upper = false;
                             }
                           }
                           return n;
                         });

}  // namespace
