#pragma once
// The two shared places a backend child can be found: the supervised slot and the registry of
// stops in progress. Lock order: the slot, then the registry; never the other way round.
// A holder that fails while holding either lock leaves the content usable, and every operation
// on them carries on with it, so neither keeps a poisoned mark.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "backend_supervision/child_process.hpp"

namespace tarn::backend_supervision {

struct BackendState {
  std::mutex mutex;
  std::unique_ptr<ChildProcess> child;
};

// Process-group ids (the child's pid) of stops that have begun and not yet ended.
struct CleanupRegistry {
  std::mutex mutex;
  std::vector<int32_t> pids;
};

}  // namespace tarn::backend_supervision
