#pragma once
// Polls a condition until it holds or a generous deadline passes.
#include <chrono>
#include <thread>

namespace tarn::gui_testing {

template <typename F>
bool eventually(F condition, int seconds = 90) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace tarn::gui_testing
