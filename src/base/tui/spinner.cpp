/*
 * Shows a frame before each sleep, so the first appears without delay.
 */
#include "base/tui/spinner.hpp"

#include "base/aio/aio.hpp"

namespace tui {

aio::Awaitable<void> Spinner::run(std::function<void(std::string_view)> show) {
  while (true) {
    show(frame());
    advance();
    co_await aio::sleep(kInterval);
  }
}

}  // namespace tui
