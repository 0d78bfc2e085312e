#include <gtest/gtest.h>

#include "desktop/tray.hpp"
#include "desktop_rig.hpp"

namespace tarn::desktop {
namespace {

using platform::ButtonState;
using platform::MouseButton;
using platform::TrayIconEventKind;
using Strings = std::vector<std::string>;
using testing::DesktopRig;

TEST(Tray, ThirteenItemsWithExactIdsAndLabels) {
  const std::vector<platform::TrayMenuItem> want{
      {"tray_show_cockpit", "Show Cockpit"},
      {"tray_hide_cockpit", "Hide Cockpit"},
      {"tray_reset_cockpit", "Reset Cockpit Position"},
      {"tray_show_mini", "Show Mini Cockpit", true},
      {"tray_hide_mini", "Hide Mini Cockpit"},
      {"tray_show_halo", "Show HALO  (Super+Shift+H)", true},
      {"tray_hide_halo", "Hide HALO  (Super+Shift+H)"},
      {"tray_show_ghost", "Show Ghost  (Super+Shift+G)", true},
      {"tray_hide_ghost", "Hide Ghost  (Super+Shift+G)"},
      {"tray_show_assistant", "Show Assistant", true},
      {"tray_hide_assistant", "Hide Assistant"},
      {"tray_open_main", "Open Main App", true},
      {"tray_quit", "Quit", true},
  };
  EXPECT_EQ(tray_menu_items(), want);

  // The labels follow the chords in force: changed, or no hint for a shortcut turned off.
  auto chords = shortcut_chords_from(json::parse(R"({"halo": "ctrl+alt+h", "ghost": null})").value());
  const auto items = tray_menu_items(chords);
  EXPECT_EQ(items[5].label, "Show HALO  (Ctrl+Alt+H)");
  EXPECT_EQ(items[6].label, "Hide HALO  (Ctrl+Alt+H)");
  EXPECT_EQ(items[7].label, "Show Ghost");
  EXPECT_EQ(items[8].label, "Hide Ghost");
}

TEST(Tray, IconIsA43x36TemplateGlyph) {
  const auto image = tray_icon_image();
  EXPECT_EQ(image.width, 43U);
  EXPECT_EQ(image.height, 36U);
  EXPECT_TRUE(image.is_template);
  ASSERT_EQ(image.rgba.size(), 6192U);
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) {
    opaque += image.rgba[i] == 255;
    clear += image.rgba[i] == 0;
  }
  EXPECT_GT(opaque, 100U);
  EXPECT_GT(clear, 800U);
}

TEST(Tray, CreationLogsAndFailureIsNotFatal) {
  DesktopRig ok;
  create_tray(ok.services);
  ASSERT_TRUE(ok.platform.has_tray());
  EXPECT_EQ(ok.platform.tray().id, "tarn-monitor-tray");
  EXPECT_EQ(ok.desktop_log, Strings{"Tray created."});

  DesktopRig unseen;  // stock GNOME: no StatusNotifier host
  unseen.platform.set_tray_host(false);
  create_tray(unseen.services);
  EXPECT_EQ(unseen.desktop_log, (Strings{"Tray created.", kNoTrayHost}));

  DesktopRig broken;
  broken.platform.fail("create_tray", "no status notifier host");
  create_tray(broken.services);
  EXPECT_EQ(broken.desktop_log, Strings{"Tray creation failed; continuing without tray: no status notifier host"});
  EXPECT_EQ(broken.desktop_stderr, Strings{"[tarn-desktop] tray creation failed: no status notifier host\n"});
}

TEST(Tray, MenuItemsRunTheirActionsAndLogFailures) {
  DesktopRig rig;
  create_tray(rig.services);
  rig.api_base.reset();
  rig.platform.click_tray_item("tray_show_halo");
  rig.platform.click_tray_item("tray_hide_ghost");
  rig.platform.click_tray_item("tray_unknown");
  EXPECT_EQ(rig.desktop_log, (Strings{"Tray created.", "Tray action failed: Desktop API base is unavailable."}));
  EXPECT_EQ(rig.platform.created_labels(), Strings{});

  rig.api_base = "http://127.0.0.1:1";
  rig.platform.click_tray_item("tray_open_main");
  rig.platform.click_tray_item("tray_show_assistant");
  EXPECT_EQ(rig.platform.created_labels(), (Strings{"main", "assistant"}));
  rig.platform.click_tray_item("tray_hide_assistant");
  EXPECT_FALSE(rig.platform.window("assistant")->visible());
  rig.platform.click_tray_item("tray_reset_cockpit");
  EXPECT_NE(rig.platform.window("cockpit"), nullptr);
  EXPECT_EQ(rig.prefs.log.front(), "store cockpit position none");
  EXPECT_TRUE(rig.platform.exit_requests().empty());
  rig.platform.click_tray_item("tray_quit");
  EXPECT_EQ(rig.platform.exit_requests(), std::vector<int>{0});
}

TEST(Tray, OnlyAReleasedLeftClickTogglesTheCockpit) {
  const struct {
    TrayIconEventKind kind;
    MouseButton button;
    ButtonState state;
    bool toggles;
  } cases[] = {
      {TrayIconEventKind::Click, MouseButton::Left, ButtonState::Released, true},
      {TrayIconEventKind::Click, MouseButton::Left, ButtonState::Pressed, false},
      {TrayIconEventKind::Click, MouseButton::Right, ButtonState::Released, false},
      {TrayIconEventKind::DoubleClick, MouseButton::Left, ButtonState::Released, false},
      {TrayIconEventKind::Enter, MouseButton::Left, ButtonState::Released, false},
  };
  for (const auto& c : cases) {
    DesktopRig rig;
    create_tray(rig.services);
    rig.platform.tray_icon_event({c.kind, c.button, c.state});
    EXPECT_EQ(rig.platform.window("cockpit") != nullptr, c.toggles);
  }
  DesktopRig failing;
  failing.api_base.reset();
  create_tray(failing.services);
  failing.platform.tray_icon_event({TrayIconEventKind::Click, MouseButton::Left, ButtonState::Released});
  EXPECT_EQ(failing.desktop_log.back(), "Tray icon toggle failed: Desktop API base is unavailable.");
}

}  // namespace
}  // namespace tarn::desktop
