#include "platform/display_choice.hpp"

namespace tarn::platform {

DisplayChoice choose_display(const std::function<std::optional<std::string>(const char*)>& env) {
  DisplayChoice out;
  const auto wayland = env("WAYLAND_DISPLAY");
  const auto session = env("XDG_SESSION_TYPE");
  if (!wayland && session != "wayland") return out;
  if (const auto chosen = env("GDK_BACKEND")) {
    out.note = "Wayland session: GDK_BACKEND=" + *chosen + " was set by the user and is kept.";
    return out;
  }
  if (env("DISPLAY")) {
    out.gdk_backend = "x11";
    out.note = "Wayland session: the windows run on XWayland (GDK_BACKEND=x11), so window places, always-on-top and "
               "global shortcuts work; the shortcuts reach X clients only while a native Wayland window has the focus.";
    return out;
  }
  out.note = "Wayland session without XWayland: window places, always-on-top and global shortcuts cannot work here "
             "(install XWayland, or start Tarn in an X11 session).";
  return out;
}

}  // namespace tarn::platform
