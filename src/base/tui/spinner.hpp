// Spinner: a busy indicator's frames, stepped on a timer.
//
//   tui::Spinner spinner;
//   aio::Task<void> t = aio::spawn(spinner.run([&](std::string_view frame) {
//     app.input().set_text(std::string(frame) + "  Working...");
//   }), "spinner");
//   ...; t.cancel();
//
// The default frames are eight braille pairs, each two columns wide; a full turn takes 0.8 s.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "base/aio/awaitable.hpp"

namespace tui {

inline constexpr std::array<std::string_view, 8> kBrailleSpinner = {
    "\u288E ", "\u280E\u2801", "\u280A\u2811", "\u2808\u2831",
    " \u2871", "\u2880\u2870", "\u2884\u2860", "\u2886\u2840"};

class Spinner {
 public:
  static constexpr std::chrono::milliseconds kInterval{100};

  explicit Spinner(std::span<const std::string_view> frames = kBrailleSpinner) : frames_(frames) {}

  std::string_view frame() const { return frames_[index_ % frames_.size()]; }
  std::size_t index() const noexcept { return index_; }
  void advance() noexcept { ++index_; }

  // Shows the current frame, then the next one every kInterval, until cancelled.
  aio::Awaitable<void> run(std::function<void(std::string_view)> show);

 private:
  std::span<const std::string_view> frames_;
  std::size_t index_ = 0;
};

}  // namespace tui
