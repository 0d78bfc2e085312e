#pragma once
// Which display server the windows use. GTK on a Wayland session ignores window moves and
// keep-above, and Wayland has no global key grabs, so positions, "always on top", remembered
// places and every shortcut would silently fail there. When the session also offers X11
// (XWayland), the windows run on it instead. What still cannot work on Wayland: the shortcuts
// reach only X clients' focus there (a native Wayland window keeps its keys from us; the
// GlobalShortcuts desktop portal, org.freedesktop.portal.GlobalShortcuts, is the route for later).
#include <functional>
#include <optional>
#include <string>

namespace tarn::platform {

struct DisplayChoice {
  std::optional<std::string> gdk_backend;  // set GDK_BACKEND to this before the toolkit starts
  std::string note;                        // the launch-log line; empty when nothing is special
  bool wayland_session = false;
};

// `env` reads one variable (nullopt when unset or empty).
DisplayChoice choose_display(const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace tarn::platform
