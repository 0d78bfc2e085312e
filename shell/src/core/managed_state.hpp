#pragma once
// The managed state records of the application core, one each per process, created before
// the run loop starts and living until the process ends. Each has its own lock; no
// operation holds two of them (the one nesting, the backend child's record then the
// cleanup list, belongs to backend supervision).
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/guarded.hpp"
#include "core/unique_fd.hpp"

namespace tarn::core {

// Closing the main window keeps the app running in the tray; false at start.
struct BackgroundMonitoringState {
  Guarded<bool> enabled{false};
};

// "http://127.0.0.1:" + port once the backend has reported healthy; empty before.
struct ApiBaseState {
  Guarded<std::optional<std::string>> base;
};

inline constexpr const char* kApiBaseUnavailable = "Desktop API base is unavailable.";
inline constexpr const char* kApiBasePoisoned = "api base mutex poisoned";

// The published API base, or one of the two texts above.
Result<std::string> stored_api_base(ApiBaseState& state);
// Publishes the API base for "http://127.0.0.1:" + port.
void publish_api_base(ApiBaseState& state, unsigned port);

// The bound single-instance listener, from entry until its thread takes it.
struct InstanceListenerState {
  Guarded<std::optional<UniqueFd>> listener;
};

inline constexpr const char* kInstanceListenerPoisoned = "instance listener state mutex poisoned";

// The five records in their order of registration. The backend child's record and the
// assistant snapshot's record are defined by the modules that own their content.
template <typename BackendStateT, typename AssistantContextStateT>
struct ManagedStates {
  BackendStateT backend;
  BackgroundMonitoringState background_monitoring;
  ApiBaseState api_base;
  AssistantContextStateT assistant_context;
  InstanceListenerState instance_listener;
};

}  // namespace tarn::core
