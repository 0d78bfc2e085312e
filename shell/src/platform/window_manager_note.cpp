#include "platform/window_manager_note.hpp"

namespace tarn::platform {

namespace {

bool names(const std::string& wm, const char* part) { return wm.find(part) != std::string::npos; }

}  // namespace

std::string window_manager_note(const WindowManagerInfo& wm, bool wayland_session) {
  if (!wm.x11) return {};  // the display choice has said what a native Wayland window cannot do
  // X key grabs reach us from X windows only: under a Wayland compositor a native Wayland window
  // with the focus keeps its keys.
  const std::string shortcuts = wayland_session
                                    ? "global shortcuts fire only while an X window (one of ours included) has the focus"
                                    : "global shortcuts work";
  if (wm.name.empty()) {
    return "No window manager: windows open where they are placed, nothing keeps the companions above other "
           "windows, and " + shortcuts + ".";
  }
  if (names(wm.name, "Weston")) {
    return "Window manager " + wm.name + " (weston's XWayland): weston places every window itself and keeps none "
           "above the others, so the companions open where weston puts them (drag them to move them) and are not kept "
           "on top; " + shortcuts + ".";
  }
  std::string desktop;
  if (names(wm.name, "GNOME") || names(wm.name, "Mutter")) desktop = " (GNOME)";
  if (names(wm.name, "KWin")) desktop = " (KDE Plasma)";
  if (!wm.keep_above) {
    return "Window manager " + wm.name + desktop + ": window places work, always-on-top is not offered "
           "(no _NET_WM_STATE_ABOVE), " + shortcuts + ".";
  }
  return "Window manager " + wm.name + desktop + ": window places and always-on-top work, " + shortcuts + ".";
}

}  // namespace tarn::platform
