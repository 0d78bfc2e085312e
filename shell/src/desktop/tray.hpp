#pragma once
// The tray icon and its menu of show / hide items for every surface.
#include <string>
#include <vector>

#include "desktop/desktop_services.hpp"

namespace tarn::desktop {

inline constexpr const char* kTrayId = "tarn-monitor-tray";
inline constexpr const char* kNoTrayHost =
    "No StatusNotifier host is running on this desktop, so the tray icon is shown nowhere (stock GNOME needs "
    "the AppIndicator extension); closing the main window quits instead of hiding it.";

// The 13 items in menu order; the HALO and Ghost labels name the chords in force.
std::vector<platform::TrayMenuItem> tray_menu_items(const ShortcutChords& chords = default_shortcut_chords());

// The 43 x 36 template glyph, 4 bytes per pixel, rows top to bottom.
platform::TrayImage tray_icon_image();

// Runs the item's action; errors become "Tray action failed: " diagnostics; unknown ids are
// ignored; "tray_quit" asks the loop to exit with status 0.
void handle_tray_menu_event(const DesktopServices& services, const std::string& id);

// A released left click toggles the detached cockpit; every other icon event is ignored.
void handle_tray_icon_event(const DesktopServices& services, const platform::TrayIconEvent& event);

// The startup step: builds the tray; a failure is logged and the application goes on.
void create_tray(const DesktopServices& services);

}  // namespace tarn::desktop
