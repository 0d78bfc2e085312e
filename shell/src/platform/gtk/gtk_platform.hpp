#pragma once
// The real desktop platform: GTK3 windows with WebKitGTK web views, an indicator tray icon,
// keybinder global shortcuts (X11) and libnotify notifications. No toolkit header is visible
// here; only the entry point creates it.
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace tarn::platform {

struct GtkPlatformOptions {
  std::string app_name;           // notifications, tray, autostart entry name
  std::string bundle_identifier;  // autostart entry file name, program class
  std::optional<std::string> resource_dir;  // default: the program's own folder
  // One web process for all views (related views) instead of one per view.
  bool share_web_process = true;
  // Allows WebKitWebDriver to drive the views (tests only).
  bool allow_automation = false;
};

// Initialises GTK on the calling thread (which becomes the UI thread). Fails without a display.
Result<std::unique_ptr<Platform>> make_gtk_platform(const GtkPlatformOptions& options);

}  // namespace tarn::platform
