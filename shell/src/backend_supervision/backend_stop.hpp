#pragma once
// Stopping the backend's process group: signal at once, then wait and escalate; and the registry
// through which the exit path finishes or forces a stop that another thread has begun.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "backend_supervision/backend_state.hpp"

namespace tarn::backend_supervision {

struct TakenChild {
  std::unique_ptr<ChildProcess> child;
  int32_t pid = 0;
  bool signalled = false;
};

struct StopTimings {
  std::chrono::milliseconds kill_after{3000};    // SIGTERM to SIGKILL
  std::chrono::milliseconds abandon_after{1000};  // SIGKILL to giving up
  std::chrono::milliseconds poll{10};
};

// Takes the child out of the slot, sends SIGTERM to its group and registers the stop.
std::optional<TakenChild> take_backend_child_and_signal(BackendState& state, CleanupRegistry& registry);
// Returns when the group is gone, the stop was finished elsewhere, or it was abandoned.
void finish_stop_backend_process(TakenChild taken, CleanupRegistry& registry, const StopTimings& timings = {});

}  // namespace tarn::backend_supervision

namespace tarn::startup_sequence {

void cleanup_register(backend_supervision::CleanupRegistry& registry, int32_t pid);
// Waits up to `grace` for registered stops to end by themselves, then kills the groups still
// there; returns how many it killed. An empty registry returns 0 at once.
int drain_cleanups(backend_supervision::CleanupRegistry& registry, std::chrono::milliseconds grace,
                   std::chrono::milliseconds poll);

}  // namespace tarn::startup_sequence
