#include "surfaces/prefs_store.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

#include "prefs/cockpit.hpp"
#include "prefs/documents.hpp"
#include "prefs/halo_ghost.hpp"

namespace tarn::surfaces {

namespace {

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double lo = std::numeric_limits<std::int32_t>::min();
  const double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::round(v), lo, hi));
}

prefs::CockpitPosition stored(LogicalPoint p) { return {to_i32(p.x), to_i32(p.y)}; }

LogicalPoint logical(const prefs::CockpitPosition& p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

}  // namespace

void PrefsSurfaceStore::keep_aside(const char* file, const std::string& error) {
  auto path = prefs::document_path(ctx_.data_dir, file);
  if (!path) return;
  std::filesystem::path aside = *path;
  aside += ".unreadable";
  std::error_code ec;
  std::filesystem::rename(*path, aside, ec);
  if (diagnostic_) {
    diagnostic_("Preference file " + path->string() + " could not be read (" + error + "); " +
                (ec ? "it could not be kept aside (" + ec.message() + ")" : "kept as " + aside.string()) +
                " and a fresh one written.");
  }
}

Result<HaloWindowPrefs> PrefsSurfaceStore::load_halo() {
  auto loaded = prefs::load_halo_prefs_internal(ctx_.data_dir);
  if (!loaded) return fail(loaded.error());
  HaloWindowPrefs out;
  if (loaded->position) out.position = logical(*loaded->position);
  if (loaded->size) out.size = LogicalSize{loaded->size->width, loaded->size->height};
  return out;
}

Result<std::optional<LogicalPoint>> PrefsSurfaceStore::load_ghost_position() {
  auto loaded = prefs::load_ghost_prefs_internal(ctx_.data_dir);
  if (!loaded) return fail(loaded.error());
  if (!loaded->position) return std::optional<LogicalPoint>();
  return std::optional<LogicalPoint>(logical(*loaded->position));
}

Result<CockpitWindowPrefs> PrefsSurfaceStore::load_cockpit() {
  auto loaded = prefs::load_cockpit_prefs_internal(ctx_.data_dir);
  if (!loaded) return fail(loaded.error());
  CockpitWindowPrefs out;
  out.pinned = loaded->pinned;
  if (loaded->position) out.position = logical(*loaded->position);
  return out;
}

// Each store writes the whole loaded record back, so the record's other fields are kept; an
// unreadable file is kept aside (the user's settings may be recoverable from it) and replaced
// by the default record with the new value.
Result<void> PrefsSurfaceStore::store_halo_position(LogicalPoint position) {
  auto loaded = prefs::load_halo_prefs_internal(ctx_.data_dir);
  if (!loaded) keep_aside(prefs::kHaloPrefsFile, loaded.error());
  prefs::HaloPrefs record = loaded ? *loaded : prefs::halo_prefs_default();
  record.position = stored(position);
  return prefs::save_halo_prefs_internal(ctx_.data_dir, record);
}

Result<void> PrefsSurfaceStore::store_halo_size(LogicalSize size) {
  auto loaded = prefs::load_halo_prefs_internal(ctx_.data_dir);
  if (!loaded) keep_aside(prefs::kHaloPrefsFile, loaded.error());
  prefs::HaloPrefs record = loaded ? *loaded : prefs::halo_prefs_default();
  record.size = prefs::HaloSize{size.width, size.height};
  return prefs::save_halo_prefs_internal(ctx_.data_dir, record);
}

Result<void> PrefsSurfaceStore::store_ghost_position(LogicalPoint position) {
  auto loaded = prefs::load_ghost_prefs_internal(ctx_.data_dir);
  if (!loaded) keep_aside(prefs::kGhostPrefsFile, loaded.error());
  prefs::GhostPrefs record = loaded ? *loaded : prefs::GhostPrefs{};
  record.position = stored(position);
  return prefs::save_ghost_prefs_internal(ctx_.data_dir, record);
}

Result<void> PrefsSurfaceStore::store_cockpit_position(std::optional<LogicalPoint> position) {
  auto loaded = prefs::load_cockpit_prefs_internal(ctx_.data_dir);
  if (!loaded) keep_aside(prefs::kCockpitPrefsFile, loaded.error());
  prefs::CockpitPrefs record = loaded ? *loaded : prefs::CockpitPrefs{};
  record.position = position ? std::optional<prefs::CockpitPosition>(stored(*position)) : std::nullopt;
  return prefs::save_cockpit_prefs_internal(ctx_.data_dir, record);
}

Result<void> PrefsSurfaceStore::apply_cockpit_window_preferences(platform::Window& window, bool pinned) {
  return prefs::apply_cockpit_window_preferences(window, pinned);
}

Result<void> PrefsSurfaceStore::emit_cockpit_display_prefs_changed() {
  return prefs::emit_cockpit_display_prefs_changed(ctx_);
}

Result<void> PrefsSurfaceStore::emit_cockpit_project_scope_changed() {
  return prefs::emit_cockpit_project_scope_changed(ctx_);
}

}  // namespace tarn::surfaces
