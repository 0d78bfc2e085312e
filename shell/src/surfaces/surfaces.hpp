#pragma once
// The six surfaces: the main dashboard window and the five companion windows, with their
// show / create / toggle / hide operations, window-event handlers, geometry requests and the
// main window's close rule. Everything runs on the UI thread.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.hpp"
#include "surfaces/geometry.hpp"

namespace tarn::surfaces {

enum class Surface { Main, Cockpit, MiniCockpit, Halo, Ghost, Assistant };

struct SurfaceInfo {
  Surface surface;
  std::string_view label;
  std::string_view page;
  std::string_view title;
};
const SurfaceInfo& info(Surface surface);
std::optional<Surface> surface_for_label(std::string_view label);

// The window-related parts of the preference records the surfaces read and write.
struct CockpitWindowPrefs {
  bool pinned = true;
  std::optional<LogicalPoint> position;
};
struct HaloWindowPrefs {
  std::optional<LogicalPoint> position;
  std::optional<LogicalSize> size;
};

// The preference store as the surfaces use it.
class SurfacePrefs {
 public:
  virtual ~SurfacePrefs() = default;
  virtual Result<HaloWindowPrefs> load_halo() = 0;
  virtual Result<std::optional<LogicalPoint>> load_ghost_position() = 0;
  virtual Result<CockpitWindowPrefs> load_cockpit() = 0;
  // Each store loads the whole record (the default record when that fails), sets the one
  // field and saves the record, so the record's other fields are kept.
  virtual Result<void> store_halo_position(LogicalPoint position) = 0;
  virtual Result<void> store_halo_size(LogicalSize size) = 0;
  virtual Result<void> store_ghost_position(LogicalPoint position) = 0;
  virtual Result<void> store_cockpit_position(std::optional<LogicalPoint> position) = 0;
  // Always-on-top from "pinned" and the size back to 760 x 430.
  virtual Result<void> apply_cockpit_window_preferences(platform::Window& window, bool pinned) = 0;
  virtual Result<void> emit_cockpit_display_prefs_changed() = 0;
  virtual Result<void> emit_cockpit_project_scope_changed() = 0;
};

struct SurfaceServices {
  platform::Platform* platform = nullptr;
  SurfacePrefs* prefs = nullptr;
  std::function<Result<std::string>()> api_base;      // the published backend address
  std::function<std::string()> local_token;           // the local access token
  std::function<void(const std::string&)> diagnostic;  // one launch-log line
  std::function<void(const std::string&)> write_stderr;
  std::function<Result<bool>()> background_monitoring;  // error: its lock is broken
};

// What closing the main window does, for its close button's tooltip.
std::string main_close_hint(const Result<bool>& background, bool tray_shown);
inline constexpr std::string_view kHiddenToTrayTitle = "Tarn-Monitor is still running";
inline constexpr std::string_view kHiddenToTrayBody =
    "Background monitoring is on, so alerts keep coming. Open the window again from the tray icon; Quit there "
    "to stop it.";

class Surfaces {
 public:
  explicit Surfaces(SurfaceServices services);

  // Main window.
  Result<void> create_main_window(const std::string& api_base);
  Result<void> show_or_create_main_window();
  // Tells the main window's close button what closing does now (background monitoring and the
  // tray decide); called when either may have changed.
  void refresh_main_close_hint();

  // Companion windows: show or create, toggle, hide; created hidden in advance by prewarm.
  Result<void> show_or_create(Surface surface);
  Result<void> toggle(Surface surface);
  Result<void> hide(Surface surface);
  // Creates the window invisible unless it exists; no recovery script, no synchronisation.
  Result<void> prewarm(Surface surface, const std::string& api_base);

  Result<void> show_or_create_cockpit_window() { return show_or_create(Surface::Cockpit); }
  Result<void> toggle_cockpit_window() { return toggle(Surface::Cockpit); }
  Result<void> hide_cockpit_window() { return hide(Surface::Cockpit); }
  Result<void> show_or_create_mini_cockpit_window() { return show_or_create(Surface::MiniCockpit); }
  Result<void> toggle_mini_cockpit_window() { return toggle(Surface::MiniCockpit); }
  Result<void> hide_mini_cockpit_window() { return hide(Surface::MiniCockpit); }
  Result<void> show_or_create_halo_window() { return show_or_create(Surface::Halo); }
  Result<void> toggle_halo_window() { return toggle(Surface::Halo); }
  Result<void> hide_halo_window() { return hide(Surface::Halo); }
  Result<void> show_or_create_ghost_window() { return show_or_create(Surface::Ghost); }
  Result<void> toggle_ghost_window() { return toggle(Surface::Ghost); }
  Result<void> hide_ghost_window() { return hide(Surface::Ghost); }
  Result<void> show_or_create_assistant_window() { return show_or_create(Surface::Assistant); }
  Result<void> toggle_assistant_window() { return toggle(Surface::Assistant); }
  Result<void> hide_assistant_window() { return hide(Surface::Assistant); }

  void recover_unbooted_surface(platform::Window& window);
  void emit_cockpit_surface_sync_state();

  // Geometry through the window layer.
  std::optional<Monitor> primary_monitor_via_main();
  std::optional<LogicalPoint> default_cockpit_position(double width);
  bool cockpit_position_is_visible(double x, double y, double width, double height);
  std::optional<LogicalPoint> resolved_cockpit_position(const CockpitWindowPrefs& prefs);
  Result<void> ensure_cockpit_window_visible(platform::Window& window);

  // Page requests.
  Result<void> resize_cockpit(std::optional<double> width, double height, const std::optional<std::string>& placement);
  Result<void> resize_mini_cockpit(double width);
  Result<void> resize_assistant(double height);

  // The tray's "Reset Cockpit Position".
  Result<void> reset_cockpit_position();

  platform::Platform& platform() { return *s_.platform; }

 private:
  Result<void> create_companion(Surface surface, const std::string& api_base, bool visible);
  Result<void> show_existing(Surface surface, platform::Window& window);
  void register_handlers(Surface surface, platform::Window& window);
  void register_main_window_handlers(platform::Window& window);
  platform::NavigationHandler navigation_guard();
  void diagnostic(const std::string& line);
  std::string token();

  // Moves the window for the shell's own reasons (keeping it on screen, a reset, a page's
  // placement): the move it causes is not the user's and is not stored.
  Result<void> move_by_shell(Surface surface, platform::Window& window, platform::LogicalPoint target);
  bool is_shell_move(Surface surface, platform::LogicalPoint at);
  std::optional<LogicalRect> logical_rect(platform::Window& window);

  SurfaceServices s_;
  std::map<Surface, platform::LogicalPoint> shell_moves_;
  bool told_hidden_to_tray_ = false;
  std::optional<LogicalRect> mini_placed_;  // where the shell last put the mini cockpit
};

}  // namespace tarn::surfaces
