#pragma once
// The two shared places a backend child can be found: the supervised record and the registry
// of stops in progress (core::CLEANUPS_IN_FLIGHT in the application). Lock order: the record,
// then the registry; never the other way round. Every operation of backend supervision
// ignores the poisoned mark of both and carries on with the content.
#include <cstdint>
#include <memory>
#include <vector>

#include "backend_supervision/child_process.hpp"
#include "core/guarded.hpp"

namespace tarn::backend_supervision {

// The optional backend child; empty at start.
using BackendState = core::Guarded<std::unique_ptr<ChildProcess>>;

// Process-group ids (the child's pid) of stops that have begun and not yet ended.
using CleanupRegistry = core::Guarded<std::vector<int32_t>>;

}  // namespace tarn::backend_supervision
