#pragma once
// What the window manager in charge lets the companions do, said plainly in the launch log: a
// log that claims places and always-on-top work where the window manager ignores both would
// send a user looking for a fault in the wrong place.
#include <string>

namespace tarn::platform {

struct WindowManagerInfo {
  bool x11 = true;          // the windows are X11 windows (natively or on XWayland)
  std::string name;         // the window manager's own name; empty when none runs
  bool keep_above = false;  // it offers _NET_WM_STATE_ABOVE
};

// One launch-log line; `wayland_session` when the session itself is Wayland (the windows then
// run on XWayland).
std::string window_manager_note(const WindowManagerInfo& wm, bool wayland_session);

}  // namespace tarn::platform
