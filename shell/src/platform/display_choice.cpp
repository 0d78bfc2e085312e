#include "platform/display_choice.hpp"

namespace tarn::platform {

DisplayChoice choose_display(const std::function<std::optional<std::string>(const char*)>& env) {
  DisplayChoice out;
  const auto wayland = env("WAYLAND_DISPLAY");
  const auto session = env("XDG_SESSION_TYPE");
  if (!wayland && session != "wayland") return out;
  out.wayland_session = true;
  if (const auto chosen = env("GDK_BACKEND")) {
    out.note = "Wayland session: GDK_BACKEND=" + *chosen + " was set by the user and is kept.";
    return out;
  }
  if (env("DISPLAY")) {
    out.gdk_backend = "x11";
    // What then works depends on the compositor's X window manager: the next log line says.
    out.note = "Wayland session: the windows run on XWayland (GDK_BACKEND=x11), where the compositor's X window "
               "manager can honour window places and always-on-top.";
    return out;
  }
  out.note = "Wayland session without XWayland: window places, always-on-top and global shortcuts cannot work here "
             "(install XWayland, or start Tarn in an X11 session).";
  return out;
}

}  // namespace tarn::platform
