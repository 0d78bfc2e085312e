/*
 * Holds the latest snapshot under a breakable lock and passes each new one to listeners, storing
 * before sending so that a listener reading back finds it.
 */
#include "prefs/assistant_context.hpp"

#include "platform/platform.hpp"

namespace tarn::prefs {

Result<void> AssistantContextState::set(const json::Value& snapshot) {
  return lock_.run(kAssistantContextPoisoned, [&]() -> Result<void> {
    snapshot_ = snapshot;
    return {};
  });
}

Result<json::Value> AssistantContextState::get() {
  // The copy is made under the lock; a stored JSON null reads the same as nothing set.
  return lock_.run(kAssistantContextPoisoned,
                   [&]() -> Result<json::Value> { return snapshot_.value_or(json::Value(nullptr)); });
}

Result<void> set_assistant_context_snapshot(AssistantContextState& state, platform::Platform* platform,
                                            const json::Value& snapshot) {
  // A broken lock also stops the broadcast.
  if (auto r = state.set(snapshot); !r) return r;
  if (platform == nullptr) return {};
  return platform->emit(kAssistantContextSnapshot, snapshot);
}

Result<json::Value> load_assistant_context_snapshot(AssistantContextState& state) { return state.get(); }

}  // namespace tarn::prefs
