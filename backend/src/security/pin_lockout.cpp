#include "security/pin_lockout.hpp"

#include <algorithm>

namespace tarn::backend {

std::int64_t locked_seconds(const PinLockout& s, std::int64_t now_ms) {
  if (s.locked_until_ms <= now_ms) return 0;
  return (s.locked_until_ms - now_ms + 999) / 1000;
}

PinLockout after_failure(PinLockout s, std::int64_t now_ms) {
  s.consecutive_failures = std::min(s.consecutive_failures + 1, 1000);
  const int over = s.consecutive_failures - kFreeAttempts;
  if (over >= 0) {
    std::int64_t lock = kFirstLockMs;
    for (int i = 0; i < over && lock < kMaxLockMs; ++i) lock *= 2;
    s.locked_until_ms = now_ms + std::min(lock, kMaxLockMs);
  }
  return s;
}

}  // namespace tarn::backend
