#include "desktop/autostart.hpp"

namespace tarn::desktop {

namespace {

json::Value unavailable(std::string detail) {
  return json::Value{{"detail", std::move(detail)}, {"ok", false}, {"status", "autostart_unavailable"}};
}

json::Value enabled_answer(bool enabled) { return json::Value{{"enabled", enabled}, {"ok", true}}; }

constexpr const char* kNonProduction = "Autostart is disabled for non-production identities.";

}  // namespace

json::Value get_autostart_state(platform::Platform& platform, bool production_identity) {
  if (!production_identity) return unavailable(kNonProduction);
  auto enabled = platform.login_item_enabled();
  if (!enabled) return unavailable("Autostart state could not be read: " + enabled.error());
  return enabled_answer(*enabled);
}

json::Value set_autostart_state(platform::Platform& platform, bool production_identity, bool enabled) {
  if (!production_identity) return unavailable(kNonProduction);
  auto current = platform.login_item_enabled();
  const bool now = current.ok() && *current;
  if (enabled != now) {
    auto r = enabled ? platform.enable_login_item() : platform.disable_login_item();
    if (!r) {
      return json::Value{{"detail", "Autostart update failed: " + r.error()}, {"ok", false}, {"status", "autostart_error"}};
    }
  }
  auto after = platform.login_item_enabled();
  return enabled_answer(after ? *after : enabled);
}

}  // namespace tarn::desktop
