#include "platform/window_manager_note.hpp"

#include <gtest/gtest.h>

namespace tarn::platform {
namespace {

TEST(WindowManagerNote, SaysWhatEachDesktopLetsTheCompanionsDo) {
  const struct {
    WindowManagerInfo wm;
    bool wayland;
    const char* says;
  } cases[] = {
      {{true, "GNOME Shell", true}, true,
       "Window manager GNOME Shell (GNOME): window places and always-on-top work, global shortcuts fire only while an "
       "X window (one of ours included) has the focus."},
      {{true, "KWin", true}, false, "Window manager KWin (KDE Plasma): window places and always-on-top work, global shortcuts work."},
      {{true, "Weston WM", false}, true,
       "Window manager Weston WM (weston's XWayland): weston places every window itself and keeps none above the "
       "others, so the companions open where weston puts them (drag them to move them) and are not kept on top; global "
       "shortcuts fire only while an X window (one of ours included) has the focus."},
      {{true, "Openbox", true}, false, "Window manager Openbox: window places and always-on-top work, global shortcuts work."},
      {{true, "twm", false}, false,
       "Window manager twm: window places work, always-on-top is not offered (no _NET_WM_STATE_ABOVE), global shortcuts "
       "work."},
      {{true, "", false}, false,
       "No window manager: windows open where they are placed, nothing keeps the companions above other windows, and "
       "global shortcuts work."},
      {{false, "", false}, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(window_manager_note(c.wm, c.wayland), c.says) << c.wm.name;
}

}  // namespace
}  // namespace tarn::platform
