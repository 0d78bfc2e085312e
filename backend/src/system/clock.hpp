#pragma once
// The wall clock, in ms since the epoch. Code that must be tested at a chosen time takes the
// clock from its System (system/system.hpp) instead.
#include <chrono>
#include <cstdint>

namespace tarn::backend {

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarn::backend
