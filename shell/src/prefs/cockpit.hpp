#pragma once
// The cockpit's documents: its window preferences (which the shell acts on), the free-form
// display preferences and the project scope (which the shell stores and announces to every
// window without looking inside).
#include <optional>

#include "base/result.hpp"
#include "json/json.hpp"
#include "platform/platform.hpp"
#include "prefs/context.hpp"
#include "prefs/records.hpp"

namespace tarn::prefs {

inline constexpr const char* kCockpitDisplayPrefsChanged = "tarn://cockpit-display-prefs-changed";
inline constexpr const char* kCockpitProjectScopeChanged = "tarn://cockpit-project-scope-changed";
inline constexpr double kCockpitMinOpacity = 0.4;
inline constexpr double kCockpitMaxOpacity = 1.0;
inline constexpr platform::LogicalSize kCockpitStandardSize{760, 430};

double clamp_opacity(double opacity);
// Mode through normalize_mode and opacity clamped; what every load answers.
CockpitPrefs normalize_cockpit_prefs(CockpitPrefs prefs);

Result<CockpitPrefs> load_cockpit_prefs_internal(const DataDirResolver& data_dir);
Result<void> save_cockpit_prefs_internal(const DataDirResolver& data_dir, const CockpitPrefs& prefs);

// Pins (or unpins) the cockpit window and gives it the standard size.
Result<void> apply_cockpit_window_preferences(platform::Window& cockpit, bool pinned);

// Keeps the stored mode and position; applies "pinned" to an open cockpit window.
Result<void> save_cockpit_prefs(const PrefsContext& ctx, const CockpitPrefsPayload& payload);

// nullopt when no file; a file holding anything but an object is an error.
Result<std::optional<json::Value>> load_cockpit_display_prefs_internal(const DataDirResolver& data_dir);
Result<void> save_cockpit_display_prefs(const PrefsContext& ctx, const json::Object& prefs);
// Re-reads the file and broadcasts {"prefs": ...}; no file, no event.
Result<void> emit_cockpit_display_prefs_changed(const PrefsContext& ctx);

Result<std::optional<CockpitProjectScope>> load_cockpit_project_scope_internal(const DataDirResolver& data_dir);
Result<void> save_cockpit_project_scope(const PrefsContext& ctx, const CockpitProjectScope& scope);
// Re-reads the file and broadcasts {"scope": ...}; no file, no event.
Result<void> emit_cockpit_project_scope_changed(const PrefsContext& ctx);

}  // namespace tarn::prefs
