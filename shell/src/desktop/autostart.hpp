#pragma once
// Start at login (production identity only) and the background-monitoring setting.
#include "json/json.hpp"
#include "platform/platform.hpp"

namespace tarn::desktop {

// {"enabled", "ok"} on success; {"detail", "ok", "status"} otherwise ("autostart_unavailable"
// for another identity or an unreadable item, "autostart_error" for a failed update).
json::Value get_autostart_state(platform::Platform& platform, bool production_identity);
json::Value set_autostart_state(platform::Platform& platform, bool production_identity, bool enabled);

}  // namespace tarn::desktop
