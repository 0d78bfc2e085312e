#pragma once
// What the shared ledger tests share: waiting on a condition with a generous deadline, and
// the wall clock in milliseconds.
#include <chrono>
#include <cstdint>
#include <thread>

namespace tarn::shared_ledger::testing {

template <typename F>
bool wait_until(F&& pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

inline std::int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarn::shared_ledger::testing
