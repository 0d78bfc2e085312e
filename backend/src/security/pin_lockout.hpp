#pragma once
// Throttling of wrong Master PIN entries. A four-digit PIN has only 10 000 values, so the
// lockout, not the hash, is what stops guessing: after kFreeAttempts consecutive failures every
// further failure locks for a period that doubles, from 30 s up to 15 minutes.
#include <cstdint>

namespace tarn::backend {

struct PinLockout {
  int consecutive_failures = 0;
  std::int64_t locked_until_ms = 0;
};

inline constexpr int kFreeAttempts = 5;
inline constexpr std::int64_t kFirstLockMs = 30'000;
inline constexpr std::int64_t kMaxLockMs = 15 * 60'000;

// Whole seconds still locked (rounded up), 0 when not locked.
std::int64_t locked_seconds(const PinLockout& s, std::int64_t now_ms);
PinLockout after_failure(PinLockout s, std::int64_t now_ms);
inline PinLockout after_success() { return {}; }

}  // namespace tarn::backend
