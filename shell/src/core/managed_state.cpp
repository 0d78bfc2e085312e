#include "core/managed_state.hpp"

namespace tarn::core {

Result<std::string> stored_api_base(ApiBaseState& state) {
  auto held = state.base.lock();
  if (held.poisoned()) return fail(kApiBasePoisoned);
  if (!held->has_value()) return fail(kApiBaseUnavailable);
  return **held;
}

void publish_api_base(ApiBaseState& state, unsigned port) {
  auto held = state.base.lock();
  *held = "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace tarn::core
