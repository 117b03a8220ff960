// A burst of keys arriving at once (a paste without bracketed paste, fast typing over ssh) goes
// through the App's key path one after the other without the stack growing with each key.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/tui/app.hpp"
#include "base/tui/key_decoder.hpp"

namespace {

using tui::Columns;

[[gnu::noinline]] std::uintptr_t stack_position() {
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
}

TEST(TuiKeyBurst, FourThousandKeysAtOnceReachTheInputAtAFlatStackDepth) {
  constexpr int kKeys = 4096;
  tui::MemoryScreen screen(tui::Size{Columns(80), 24});
  tui::App app(screen);
  std::vector<std::uintptr_t> depth;  // where each key's handlers ran
  app.set_input_key_handler([&](tui::KeyEvent&) -> aio::Awaitable<void> {
    depth.push_back(stack_position());
    co_return;
  });
  std::string typed;
  for (int i = 0; i < kKeys; ++i)
    typed += static_cast<char>('a' + i % 26);
  typed += "\x1b[D";  // and "left" at the end

  aio::run([](tui::App& app, std::string bytes) -> aio::Awaitable<void> {
    tui::KeyDecoder decoder;
    std::vector<tui::InputEvent> events = decoder.feed(bytes);
    for (tui::InputEvent& event : events)
      co_await app.dispatch(std::move(event));
  }(app, typed));
  app.render_now();

  ASSERT_EQ(depth.size(), static_cast<std::size_t>(kKeys + 1));
  EXPECT_EQ(depth.front(), depth.back());
  EXPECT_EQ(app.input().text(), typed.substr(0, kKeys));
  EXPECT_EQ(app.input().cursor(), (tui::Location{0, kKeys - 1}));
  EXPECT_TRUE(screen.contains("xyz"));
}

}  // namespace
