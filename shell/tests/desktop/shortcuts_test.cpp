#include <gtest/gtest.h>

#include "desktop/shortcuts.hpp"
#include "desktop_rig.hpp"

namespace tarn::desktop {
namespace {

using Strings = std::vector<std::string>;
using testing::DesktopRig;
using platform::ShortcutState;

TEST(Shortcuts, NonProductionIdentityRegistersNothingAndSaysSoOnce) {
  DesktopRig rig;
  rig.services.bundle_identifier = "dev.tarnmonitor.desktop.test";
  register_global_shortcuts(rig.services);
  EXPECT_TRUE(rig.platform.shortcuts().empty());
  EXPECT_EQ(rig.desktop_log, Strings{"global shortcuts disabled for non-production identity dev.tarnmonitor.desktop.test"});

  DesktopRig isolated;  // the shipped program run as an isolated copy on a test desktop
  isolated.services.bundle_identifier = "dev.tarnmonitor.desktop.isolated.gui-1";
  isolated.services.isolated_run = true;
  register_global_shortcuts(isolated.services);
  EXPECT_EQ(isolated.platform.shortcuts().size(), 8U);
}

TEST(Shortcuts, RegistersInOrderAndLogsEachOutcome) {
  DesktopRig rig;
  rig.platform.fail("register_shortcut:Super+Shift+H", "grab failed");
  rig.platform.fail("register_shortcut:Super+Shift+P", "taken");
  register_global_shortcuts(rig.services);
  EXPECT_EQ(rig.platform.calls_starting("register_shortcut"),
            (Strings{"register_shortcut Super+Shift+M", "register_shortcut Super+Shift+F", "register_shortcut Super+Shift+H",
                     "register_shortcut Super+Shift+G", "register_shortcut Super+Shift+V", "register_shortcut Super+Shift+C",
                     "register_shortcut Super+Shift+P", "register_shortcut Super+Shift+A"}));
  EXPECT_EQ(rig.desktop_log,
            (Strings{"Mini cockpit shortcut registered.", "Cockpit shortcut registered.",
                     "HALO shortcut registration failed: grab failed", "Ghost shortcut registered.",
                     "Ghost Copy+Open shortcut registered.", "Ghost Ask Current Thread shortcut registered.",
                     "Ghost Pin shortcut registration failed: taken", "Assistant shortcut registered."}));
  EXPECT_EQ(rig.desktop_stderr, Strings{"[tarn-desktop] halo shortcut registration failed: grab failed\n"});
}

TEST(Shortcuts, PressesToggleSurfacesAndGhostEventsNeedTheGhostWindow) {
  DesktopRig rig;
  rig.with_main_window();
  register_global_shortcuts(rig.services);
  rig.prefs.log.clear();

  ASSERT_TRUE(rig.platform.press_shortcut("Super+Shift+M"));
  auto mini = rig.platform.window("cockpit-mini");
  ASSERT_NE(mini, nullptr);
  EXPECT_TRUE(mini->visible());
  rig.platform.press_shortcut("Super+Shift+M", ShortcutState::Released);
  EXPECT_TRUE(mini->visible()) << "a release does nothing";
  rig.platform.press_shortcut("Super+Shift+M");
  EXPECT_FALSE(mini->visible());

  rig.platform.clear_events();
  rig.platform.press_shortcut("Super+Shift+V");
  EXPECT_TRUE(rig.platform.events().empty()) << "no Ghost window, no event";
  EXPECT_EQ(rig.platform.window("ghost"), nullptr) << "and the Ghost window is not created";

  rig.platform.press_shortcut("Super+Shift+G");
  rig.platform.clear_events();
  for (const char* key : {"Super+Shift+V", "Super+Shift+C", "Super+Shift+P"}) rig.platform.press_shortcut(key);
  ASSERT_EQ(rig.platform.events().size(), 3U);
  EXPECT_EQ(rig.platform.event_names(), (Strings{"tarn://ghost-copy-open-paste", "tarn://ghost-ask-current-thread",
                                                 "tarn://ghost-toggle-page-pin"}));
  for (const auto& e : rig.platform.events()) {
    EXPECT_EQ(e.target, "*");
    EXPECT_TRUE(e.payload.is_null());
  }

  rig.api_base.reset();
  rig.diagnostics.clear();
  rig.platform.press_shortcut("Super+Shift+H");
  EXPECT_EQ(rig.platform.window("halo"), nullptr);
  EXPECT_EQ(rig.desktop_log.size(), 7U) << "seven success lines (none for the pin) and nothing for the dropped toggle error";
  EXPECT_EQ(rig.diagnostics, Strings{});
}

}  // namespace
}  // namespace tarn::desktop
