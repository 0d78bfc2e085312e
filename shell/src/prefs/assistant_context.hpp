#pragma once
// The assistant context snapshot the main window publishes for the assistant surface: held in
// memory only, broadcast on every change.
#include <optional>

#include "base/result.hpp"
#include "json/json.hpp"
#include "prefs/breakable_lock.hpp"

namespace tarn::platform {
class Platform;
}

namespace tarn::prefs {

inline constexpr const char* kAssistantContextSnapshot = "tarn://assistant-context-snapshot";
inline constexpr const char* kAssistantContextPoisoned = "assistant context state lock poisoned";

// The managed state: one per process, empty at start.
class AssistantContextState {
 public:
  Result<void> set(const json::Value& snapshot);
  // null when nothing was set.
  Result<json::Value> get();
  BreakableLock& lock() { return lock_; }

 private:
  BreakableLock lock_;
  std::optional<json::Value> snapshot_;
};

// Stores the snapshot, then broadcasts it (the lock is not held while sending, so a listener
// that reads the snapshot back does not wait on the setter).
Result<void> set_assistant_context_snapshot(AssistantContextState& state, platform::Platform* platform,
                                            const json::Value& snapshot);
Result<json::Value> load_assistant_context_snapshot(AssistantContextState& state);

}  // namespace tarn::prefs
