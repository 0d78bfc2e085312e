/*
 * Changes one field of the stored cockpit preferences and announces it: the record is loaded and
 * saved whole to keep the other fields, and a failed save returns before any event.
 */
#include "prefs/app_mode.hpp"

#include "platform/platform.hpp"
#include "prefs/cockpit.hpp"
#include "prefs/mode.hpp"

namespace tarn::prefs {

Result<void> set_app_mode(const PrefsContext& ctx, std::string_view mode) {
  auto loaded = load_cockpit_prefs_internal(ctx.data_dir);
  CockpitPrefs prefs = loaded ? *loaded : CockpitPrefs{};
  prefs.current_mode = normalize_mode(mode);
  if (auto r = save_cockpit_prefs_internal(ctx.data_dir, prefs); !r) return r;
  if (ctx.platform == nullptr) return {};
  json::Value payload = json::Object{};
  // Listeners get the normalised mode, not the caller's spelling.
  payload["mode"] = prefs.current_mode;
  return ctx.platform->emit(kAppModeChanged, payload);
}

}  // namespace tarn::prefs
