#pragma once
// Process-wide values shared by several subsystems (one each per process).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/guarded.hpp"

namespace tarn::core {

// Set when the framework reports exit; never reset.
inline std::atomic<bool> SHUTTING_DOWN{false};

// A one-directory backend sidecar failed once in this process. Set it with exchange(true)
// so exactly one caller sees the change.
inline std::atomic<bool> ONEDIR_SIDECAR_FAILED{false};

// Process-group ids of backend stops in progress. Its users ignore the poisoned mark.
inline Guarded<std::vector<std::int32_t>> CLEANUPS_IN_FLIGHT;

// A monotonic instant set at most once, even under concurrent first use.
class OnceInstant {
 public:
  using Clock = std::chrono::steady_clock;
  // The instant, setting it to now on first use.
  Clock::time_point get_or_init() {
    std::call_once(once_, [this] { value_ = Clock::now(); });
    return value_;
  }

 private:
  std::once_flag once_;
  Clock::time_point value_{};
};

// Zero point of the launch diagnostic times.
inline OnceInstant LAUNCH_DIAGNOSTICS_T0;

}  // namespace tarn::core
