#pragma once
// The surfaces' view of the preference documents (HaloPrefs, GhostPrefs, CockpitPrefs).
#include "prefs/context.hpp"
#include "surfaces/surfaces.hpp"

namespace tarn::surfaces {

class PrefsSurfaceStore final : public SurfacePrefs {
 public:
  explicit PrefsSurfaceStore(prefs::PrefsContext context, std::function<void(const std::string&)> diagnostic = {})
      : ctx_(std::move(context)), diagnostic_(std::move(diagnostic)) {}

  Result<HaloWindowPrefs> load_halo() override;
  Result<std::optional<LogicalPoint>> load_ghost_position() override;
  Result<CockpitWindowPrefs> load_cockpit() override;
  Result<void> store_halo_position(LogicalPoint position) override;
  Result<void> store_halo_size(LogicalSize size) override;
  Result<void> store_ghost_position(LogicalPoint position) override;
  Result<void> store_cockpit_position(std::optional<LogicalPoint> position) override;
  Result<void> apply_cockpit_window_preferences(platform::Window& window, bool pinned) override;
  Result<void> emit_cockpit_display_prefs_changed() override;
  Result<void> emit_cockpit_project_scope_changed() override;

 private:
  void keep_aside(const char* file, const std::string& error);
  prefs::PrefsContext ctx_;
  std::function<void(const std::string&)> diagnostic_;
};

}  // namespace tarn::surfaces
