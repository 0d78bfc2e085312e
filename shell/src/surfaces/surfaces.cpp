#include "surfaces/surfaces.hpp"

#include <cmath>

#include <array>

#include "surfaces/navigation.hpp"
#include "surfaces/script_text.hpp"

namespace tarn::surfaces {

using platform::Window;
using platform::WindowEvent;
using platform::WindowEventKind;
using platform::WindowSpec;

namespace {

constexpr std::array<SurfaceInfo, 6> kCatalogue{{
    {Surface::Main, "main", "index.html", "Tarn-Monitor"},
    {Surface::Cockpit, "cockpit", "cockpit.html", "Tarn Cockpit"},
    {Surface::MiniCockpit, "cockpit-mini", "cockpit-mini.html", "Tarn Mini"},
    {Surface::Halo, "halo", "halo.html", "Tarn HALO"},
    {Surface::Ghost, "ghost", "ghost.html", "Tarn Ghost"},
    {Surface::Assistant, "assistant", "assistant.html", "Tarn Assistant"},
}};

bool cockpit_family(Surface s) {
  return s == Surface::Cockpit || s == Surface::MiniCockpit || s == Surface::Halo || s == Surface::Ghost;
}

// The attributes every companion window shares: frameless, shadowless, transparent.
WindowSpec companion_spec(Surface surface) {
  const auto& i = info(surface);
  WindowSpec spec;
  spec.label = std::string(i.label);
  spec.url = platform::asset_url(i.page);
  spec.title = std::string(i.title);
  spec.decorations = false;
  spec.shadow = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.resizable = false;
  return spec;
}

}  // namespace

const SurfaceInfo& info(Surface surface) { return kCatalogue.at(static_cast<std::size_t>(surface)); }

std::optional<Surface> surface_for_label(std::string_view label) {
  for (const auto& i : kCatalogue) {
    if (i.label == label) return i.surface;
  }
  return std::nullopt;
}

Surfaces::Surfaces(SurfaceServices services) : s_(std::move(services)) {}

void Surfaces::diagnostic(const std::string& line) {
  if (s_.diagnostic) s_.diagnostic(line);
}

std::string Surfaces::token() { return s_.local_token ? s_.local_token() : std::string(); }

platform::NavigationHandler Surfaces::navigation_guard() {
  auto write = s_.write_stderr;
  return [write](const std::string& url) { return allow_app_navigation(url, write); };
}

// ---- main window -------------------------------------------------------------------------------

std::string main_close_hint(const Result<bool>& background, bool tray_shown) {
  if (!background.ok() || !*background) {
    return "Close quits Tarn-Monitor. Turn on background monitoring to keep it running in the tray.";
  }
  if (!tray_shown) return "Close quits Tarn-Monitor: no tray is shown on this desktop to keep it in.";
  return "Close hides Tarn-Monitor to the tray: background monitoring keeps it watching. Quit from the tray menu.";
}

void Surfaces::refresh_main_close_hint() {
  auto main = s_.platform->find_window("main");
  if (!main) return;
  auto background = s_.background_monitoring ? s_.background_monitoring() : Result<bool>(false);
  (void)main->set_close_hint(main_close_hint(background, s_.platform->tray_visible()));
}

Result<void> Surfaces::create_main_window(const std::string& api_base) {
  auto& p = *s_.platform;
  auto restore_if_minimized = [this](Window& w, const char* note) -> Result<void> {
    auto minimized = w.is_minimized();
    if (!minimized) return fail(minimized.error());
    if (!*minimized) return {};
    diagnostic(note);
    return w.unminimize();
  };
  std::shared_ptr<Window> window = p.find_window("main");
  if (window) {
    diagnostic("Reusing existing main window.");
    if (auto r = restore_if_minimized(*window, "Main window was minimized. Restoring it."); !r) return r;
  } else {
    WindowSpec spec;
    spec.label = "main";
    spec.url = platform::asset_url("index.html");
    spec.title = "Tarn-Monitor";
    spec.inner_size = {1600, 980};
    spec.transparent_title_bar = true;
    spec.dark_theme = true;
    spec.background_color = platform::Rgba{11, 8, 24, 255};
    spec.initialization_script = main_initialization_script(api_base, token());
    spec.on_navigation = navigation_guard();
    auto created = p.create_window(spec);
    if (!created) return fail(created.error());
    window = *created;
    register_main_window_handlers(*window);
    refresh_main_close_hint();
    diagnostic("Main window created.");
    if (auto r = restore_if_minimized(*window, "Main window started minimized. Restoring it."); !r) return r;
  }
  if (auto r = window->show(); !r) return r;
  diagnostic("Main window shown.");
  if (auto r = window->set_focus(); !r) return r;
  diagnostic("Main window focused.");
  return {};
}

Result<void> Surfaces::show_or_create_main_window() {
  auto base = s_.api_base ? s_.api_base() : Result<std::string>(fail("Desktop API base is unavailable."));
  if (!base) return fail(base.error());
  return create_main_window(*base);
}

void Surfaces::register_main_window_handlers(Window& window) {
  window.on_window_event([this, &window](WindowEvent& e) {
    // A tray host may have come or gone since the hint was written.
    if (e.kind == WindowEventKind::Focused && e.focused) refresh_main_close_hint();
    if (e.kind != WindowEventKind::CloseRequested) return;
    auto background = s_.background_monitoring ? s_.background_monitoring() : Result<bool>(false);
    if (background.ok() && *background) {
      if (s_.platform->tray_visible()) {
        e.prevent_close();
        (void)window.hide();
        diagnostic("Main window hidden to tray. Background monitoring keeps local alerts running until Quit.");
        // A window that vanishes without a word looks like a crash: the first time, say where it went.
        if (!told_hidden_to_tray_) {
          told_hidden_to_tray_ = true;
          (void)s_.platform->post_notification({std::string(kHiddenToTrayTitle), std::string(kHiddenToTrayBody)});
        }
        return;
      }
      // Hidden into a tray nobody shows, the window could never be brought back.
      diagnostic("Main window closed with background monitoring on, but no tray is shown on this desktop to bring "
                 "it back. Exiting app.");
      s_.platform->request_exit(0);
      return;
    }
    diagnostic("Main window closed with background monitoring off. Exiting app.");
    s_.platform->request_exit(0);
  });
}

// ---- companion windows ---------------------------------------------------------------------

Result<void> Surfaces::show_or_create(Surface surface) {
  if (surface == Surface::Main) return show_or_create_main_window();
  auto base = s_.api_base ? s_.api_base() : Result<std::string>(fail("Desktop API base is unavailable."));
  if (!base) return fail(base.error());
  if (auto window = s_.platform->find_window(info(surface).label)) return show_existing(surface, *window);
  return create_companion(surface, *base, true);
}

Result<void> Surfaces::show_existing(Surface surface, Window& window) {
  recover_unbooted_surface(window);
  if (surface == Surface::Cockpit) {
    if (auto r = ensure_cockpit_window_visible(window); !r) return r;
  }
  if (auto r = window.show(); !r) return r;
  if (auto r = window.set_focus(); !r) return r;
  if (cockpit_family(surface)) emit_cockpit_surface_sync_state();
  return {};
}

Result<void> Surfaces::toggle(Surface surface) {
  auto window = s_.platform->find_window(info(surface).label);
  if (!window) return show_or_create(surface);
  auto visible = window->is_visible();
  if (!visible) return fail(visible.error());
  if (*visible) return window->hide();
  return show_existing(surface, *window);
}

Result<void> Surfaces::hide(Surface surface) {
  auto window = s_.platform->find_window(info(surface).label);
  if (!window) return {};
  return window->hide();
}

Result<void> Surfaces::prewarm(Surface surface, const std::string& api_base) {
  if (s_.platform->find_window(info(surface).label)) return {};
  return create_companion(surface, api_base, false);
}

Result<void> Surfaces::create_companion(Surface surface, const std::string& api_base, bool visible) {
  WindowSpec spec = companion_spec(surface);
  spec.visible = visible;
  spec.on_navigation = navigation_guard();
  const std::string tok = token();
  bool pinned = true;
  switch (surface) {
    case Surface::Cockpit: {
      auto loaded = s_.prefs->load_cockpit();
      const CockpitWindowPrefs prefs = loaded ? *loaded : CockpitWindowPrefs{};
      pinned = prefs.pinned;
      spec.always_on_top = pinned;
      spec.inner_size = kCockpitSize;
      spec.position = resolved_cockpit_position(prefs);
      spec.initialization_script = cockpit_initialization_script(api_base, tok);
      break;
    }
    case Surface::MiniCockpit:
      spec.inner_size = kMiniCockpitSize;
      spec.position = mini_cockpit_position(primary_monitor_via_main());
      mini_placed_ = LogicalRect{spec.position->x, spec.position->y, kMiniCockpitSize.width, kMiniCockpitSize.height};
      spec.initialization_script = cockpit_initialization_script(api_base, tok);
      break;
    case Surface::Halo: {
      auto loaded = s_.prefs->load_halo();
      const HaloWindowPrefs prefs = loaded ? *loaded : HaloWindowPrefs{};
      spec.resizable = true;
      spec.inner_size = halo_initial_size(prefs.size);
      spec.min_inner_size = LogicalSize{100, 100};
      spec.max_inner_size = LogicalSize{400, 400};
      spec.position =
          prefs.position ? *prefs.position : halo_default_position(primary_monitor_via_main(), spec.inner_size);
      spec.initialization_script = halo_initialization_script(api_base, tok);
      break;
    }
    case Surface::Ghost: {
      auto loaded = s_.prefs->load_ghost_position();
      const std::optional<LogicalPoint> saved = loaded ? *loaded : std::nullopt;
      spec.inner_size = kGhostSize;
      spec.position = saved ? *saved : ghost_default_position(primary_monitor_via_main());
      spec.initialization_script = ghost_initialization_script(api_base, tok);
      break;
    }
    case Surface::Assistant:
      spec.resizable = true;
      spec.inner_size = kAssistantSize;
      spec.min_inner_size = LogicalSize{340, 220};
      spec.max_inner_size = LogicalSize{720, 720};
      spec.position = assistant_position(primary_monitor_via_main());
      spec.initialization_script = assistant_initialization_script(api_base, tok);
      break;
    case Surface::Main:
      return fail("the main window is created by create_main_window");
  }
  auto created = s_.platform->create_window(spec);
  if (!created) return fail(created.error());
  auto& window = **created;
  if (surface == Surface::Cockpit) {
    if (auto r = s_.prefs->apply_cockpit_window_preferences(window, pinned); !r) return r;
  }
  register_handlers(surface, window);
  if (visible && cockpit_family(surface)) emit_cockpit_surface_sync_state();
  return {};
}

void Surfaces::register_handlers(Surface surface, Window& window) {
  if (surface == Surface::MiniCockpit) return;  // closing destroys it; the next open rebuilds it
  window.on_window_event([this, surface, &window](WindowEvent& e) {
    switch (e.kind) {
      case WindowEventKind::CloseRequested:
        e.prevent_close();
        (void)window.hide();
        return;
      case WindowEventKind::Moved: {
        if (surface != Surface::Cockpit && surface != Surface::Halo && surface != Surface::Ghost) return;
        auto scale = window.scale_factor();
        const double s = scale.ok() && *scale > 0 ? *scale : 1.0;
        const LogicalPoint p{round_half_away(e.position.x / s), round_half_away(e.position.y / s)};
        if (is_shell_move(surface, p)) return;
        if (surface == Surface::Cockpit) (void)s_.prefs->store_cockpit_position(p);
        if (surface == Surface::Halo) (void)s_.prefs->store_halo_position(p);
        if (surface == Surface::Ghost) (void)s_.prefs->store_ghost_position(p);
        return;
      }
      case WindowEventKind::Resized: {
        if (surface != Surface::Halo) return;
        auto scale = window.scale_factor();
        if (!scale || *scale <= 0) return;
        (void)s_.prefs->store_halo_size({e.size.width / *scale, e.size.height / *scale});
        return;
      }
      case WindowEventKind::Focused:
      case WindowEventKind::ScaleFactorChanged:
      case WindowEventKind::Destroyed:
        return;
    }
  });
}

void Surfaces::recover_unbooted_surface(Window& window) { (void)window.eval(std::string(kRecoveryScript)); }

void Surfaces::emit_cockpit_surface_sync_state() {
  (void)s_.prefs->emit_cockpit_display_prefs_changed();
  (void)s_.prefs->emit_cockpit_project_scope_changed();
}

// ---- geometry ----------------------------------------------------------------------------------

std::optional<Monitor> Surfaces::primary_monitor_via_main() {
  auto main = s_.platform->find_window("main");
  if (!main) return std::nullopt;
  auto primary = main->primary_monitor();
  if (!primary) return std::nullopt;
  return *primary;
}

std::optional<LogicalPoint> Surfaces::default_cockpit_position(double width) {
  return surfaces::default_cockpit_position(primary_monitor_via_main(), width);
}

bool Surfaces::cockpit_position_is_visible(double x, double y, double width, double height) {
  for (const char* label : {"main", "cockpit"}) {
    auto window = s_.platform->find_window(label);
    if (!window) continue;
    auto monitors = window->available_monitors();
    if (!monitors) continue;
    return position_visible_on(*monitors, x, y, width, height);
  }
  return true;
}

std::optional<LogicalPoint> Surfaces::resolved_cockpit_position(const CockpitWindowPrefs& prefs) {
  if (prefs.position) {
    const auto& p = *prefs.position;
    if (cockpit_position_is_visible(p.x, p.y, kCockpitSize.width, kCockpitSize.height)) return p;
    diagnostic("Cockpit position " + std::to_string(static_cast<long long>(round_half_away(p.x))) + "x" +
               std::to_string(static_cast<long long>(round_half_away(p.y))) + " was off-screen. Resetting to default.");
  }
  return default_cockpit_position(kCockpitSize.width);
}

Result<void> Surfaces::ensure_cockpit_window_visible(Window& window) {
  auto scale = window.scale_factor();
  const double s = scale.ok() && *scale > 0 ? *scale : 1.0;
  auto size = window.outer_size();
  const LogicalSize logical = size ? LogicalSize{size->width / s, size->height / s} : kCockpitSize;
  auto position = window.outer_position();
  if (position && cockpit_position_is_visible(round_half_away(position->x / s), round_half_away(position->y / s),
                                              logical.width, logical.height)) {
    return {};
  }
  if (auto target = default_cockpit_position(logical.width)) return move_by_shell(Surface::Cockpit, window, *target);
  return {};
}

Result<void> Surfaces::move_by_shell(Surface surface, Window& window, LogicalPoint target) {
  shell_moves_[surface] = target;
  return window.set_position(target);
}

bool Surfaces::is_shell_move(Surface surface, LogicalPoint at) {
  auto it = shell_moves_.find(surface);
  if (it == shell_moves_.end()) return false;
  const LogicalPoint target = it->second;
  shell_moves_.erase(it);
  // The window manager may nudge a window by a pixel or two when it places it.
  return std::abs(target.x - at.x) <= 2 && std::abs(target.y - at.y) <= 2;
}

std::optional<LogicalRect> Surfaces::logical_rect(Window& window) {
  auto scale = window.scale_factor();
  const double s = scale.ok() && *scale > 0 ? *scale : 1.0;
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!position || !size) return std::nullopt;
  return LogicalRect{position->x / s, position->y / s, size->width / s, size->height / s};
}

Result<void> Surfaces::resize_cockpit(std::optional<double> width, double height,
                                      const std::optional<std::string>& placement) {
  const LogicalSize size = cockpit_request_size(width, height, placement);
  auto window = s_.platform->find_window("cockpit");
  if (!window) return {};
  auto before = logical_rect(*window);
  if (auto r = window->set_size(size); !r) return r;
  const auto primary = primary_monitor_via_main();
  if (is_top_center(placement)) {
    if (auto target = top_center_position(primary, size.width)) {
      return move_by_shell(Surface::Cockpit, *window, *target);
    }
    return {};
  }
  // A form that asks for a wider or taller window grows it from its top-left corner; one that
  // would then reach past the screen's free area is moved back inside.
  if (!primary || !before) return {};
  const LogicalRect area = work_area(*primary);
  const LogicalRect grown{before->x, before->y, size.width, size.height};
  if (!overlaps(area, grown)) return {};
  const LogicalPoint inside = kept_inside(area, grown);
  if (std::abs(inside.x - grown.x) < 1 && std::abs(inside.y - grown.y) < 1) return {};
  return move_by_shell(Surface::Cockpit, *window, {round_half_away(inside.x), round_half_away(inside.y)});
}

Result<void> Surfaces::resize_mini_cockpit(double width) {
  auto window = s_.platform->find_window("cockpit-mini");
  if (!window) return {};
  const LogicalSize size = mini_cockpit_request_size(width);
  auto before = logical_rect(*window);
  if (auto r = window->set_size(size); !r) return r;
  // While it stands where the shell put it, the bar takes its place in the plan for its new
  // width: centred at the top where that is free, else the nearest free room between the others.
  if (!mini_placed_ || !before || std::abs(before->x - mini_placed_->x) > 2 || std::abs(before->y - mini_placed_->y) > 2) {
    return {};
  }
  const auto primary = primary_monitor_via_main();
  const LogicalPoint target = primary ? mini_cockpit_position(primary, size.width)
                                      : LogicalPoint{mini_placed_->x + (mini_placed_->width - size.width) / 2, mini_placed_->y};
  mini_placed_ = LogicalRect{target.x, target.y, size.width, size.height};
  return window->set_position(target);
}

Result<void> Surfaces::resize_assistant(double height) {
  auto window = s_.platform->find_window("assistant");
  if (!window) return {};
  return window->set_size(assistant_request_size(height));
}

Result<void> Surfaces::reset_cockpit_position() {
  if (auto r = s_.prefs->store_cockpit_position(std::nullopt); !r) return r;
  auto window = s_.platform->find_window("cockpit");
  if (!window) return show_or_create_cockpit_window();
  if (auto target = default_cockpit_position(kCockpitSize.width)) {
    if (auto r = move_by_shell(Surface::Cockpit, *window, *target); !r) return r;
  }
  if (auto r = window->show(); !r) return r;
  return window->set_focus();
}

}  // namespace tarn::surfaces
