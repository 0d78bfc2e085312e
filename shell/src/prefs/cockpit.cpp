/*
 * Loads, corrects and stores the cockpit documents, then brings the running application in line
 * with them. Window preferences are applied directly to the cockpit window, while display
 * preferences and project scope are announced as events built from the file just written. Saving
 * comes first throughout, so an error from a save function can also mean that the document was
 * stored and only the later step failed. Without a platform the documents are still stored and the
 * rest is skipped.
 */
#include "prefs/cockpit.hpp"

#include <algorithm>

#include "prefs/documents.hpp"
#include "prefs/mode.hpp"

namespace tarn::prefs {

double clamp_opacity(double opacity) {
  if (opacity < kCockpitMinOpacity) return kCockpitMinOpacity;
  if (opacity > kCockpitMaxOpacity) return kCockpitMaxOpacity;
  return opacity;  // NaN cannot come from JSON, so no third case
}

CockpitPrefs normalize_cockpit_prefs(CockpitPrefs prefs) {
  prefs.current_mode = normalize_mode(prefs.current_mode);
  prefs.opacity = clamp_opacity(prefs.opacity);
  return prefs;
}

// A missing file gives normalised defaults, but an unreadable one is an error; callers decide
// whether to fall back.
Result<CockpitPrefs> load_cockpit_prefs_internal(const DataDirResolver& data_dir) {
  auto loaded = load_document<CockpitPrefs>(data_dir, kCockpitPrefsFile);
  if (!loaded) return fail(loaded.error());
  return normalize_cockpit_prefs(loaded->value_or(CockpitPrefs{}));
}

// Writes the record as given, so callers clamp and normalise beforehand.
Result<void> save_cockpit_prefs_internal(const DataDirResolver& data_dir, const CockpitPrefs& prefs) {
  return save_document(data_dir, kCockpitPrefsFile, to_json(prefs));
}

Result<void> apply_cockpit_window_preferences(platform::Window& cockpit, bool pinned) {
  // If pinning fails, the size is left alone.
  if (auto r = cockpit.set_always_on_top(pinned); !r) return r;
  return cockpit.set_size(kCockpitStandardSize);
}

Result<void> save_cockpit_prefs(const PrefsContext& ctx, const CockpitPrefsPayload& payload) {
  auto loaded = load_cockpit_prefs_internal(ctx.data_dir);
  // An unreadable file does not block saving: defaults stand in for the fields the payload does
  // not carry.
  CockpitPrefs prefs = loaded ? *loaded : CockpitPrefs{};
  prefs.expanded = payload.expanded;
  prefs.pinned = payload.pinned;
  // With the limits 0.4 and 1.0, a payload of 0.1 is stored as 0.4 and 1.7 as 1.0.
  prefs.opacity = clamp_opacity(payload.opacity);
  if (auto r = save_cockpit_prefs_internal(ctx.data_dir, prefs); !r) return r;
  if (ctx.platform == nullptr) return {};
  // A cockpit that is not open is no error. An open one returns to the standard size on each save,
  // even when only the opacity changed.
  if (auto window = ctx.platform->find_window("cockpit")) return apply_cockpit_window_preferences(*window, prefs.pinned);
  return {};
}

Result<std::optional<json::Value>> load_cockpit_display_prefs_internal(const DataDirResolver& data_dir) {
  // Decoded as a map so that a non-object file fails with the decoder's positioned text.
  auto loaded = load_document<std::map<std::string, json::Value>>(data_dir, kCockpitDisplayPrefsFile);
  if (!loaded) return fail(loaded.error());
  // No file stays distinct from a file holding {}, which yields an empty object.
  if (!*loaded) return std::optional<json::Value>{};
  json::Value out = json::Object{};
  for (auto& [key, value] : **loaded) out[key] = std::move(value);
  return std::optional<json::Value>(std::move(out));
}

Result<void> save_cockpit_display_prefs(const PrefsContext& ctx, const json::Object& prefs) {
  if (auto r = save_document(ctx.data_dir, kCockpitDisplayPrefsFile, json::Value(prefs)); !r) return r;
  return emit_cockpit_display_prefs_changed(ctx);
}

Result<void> emit_cockpit_display_prefs_changed(const PrefsContext& ctx) {
  auto loaded = load_cockpit_display_prefs_internal(ctx.data_dir);
  if (!loaded) return fail(loaded.error());
  // Checked after the load, so a damaged file is reported even when there is no platform to send
  // to.
  if (!*loaded || ctx.platform == nullptr) return {};
  json::Value payload = json::Object{};
  payload["prefs"] = std::move(**loaded);
  return ctx.platform->emit(kCockpitDisplayPrefsChanged, payload);
}

Result<std::optional<CockpitProjectScope>> load_cockpit_project_scope_internal(const DataDirResolver& data_dir) {
  return load_document<CockpitProjectScope>(data_dir, kCockpitProjectScopeFile);
}

Result<void> save_cockpit_project_scope(const PrefsContext& ctx, const CockpitProjectScope& scope) {
  if (auto r = save_document(ctx.data_dir, kCockpitProjectScopeFile, to_json(scope)); !r) return r;
  return emit_cockpit_project_scope_changed(ctx);
}

Result<void> emit_cockpit_project_scope_changed(const PrefsContext& ctx) {
  auto loaded = load_cockpit_project_scope_internal(ctx.data_dir);
  if (!loaded) return fail(loaded.error());
  if (!*loaded || ctx.platform == nullptr) return {};
  json::Value payload = json::Object{};
  // The record's own JSON form is converted to the plain json::Value that the payload holds.
  payload["scope"] = json::to_value(to_json(**loaded));
  return ctx.platform->emit(kCockpitProjectScopeChanged, payload);
}

}  // namespace tarn::prefs
