#include <gtest/gtest.h>

#include "fake_surface_prefs.hpp"
#include "surfaces/script_text.hpp"

namespace tarn::surfaces {
namespace {

using platform::LogicalPoint;
using platform::LogicalSize;
using platform::PhysicalPoint;
using testing::SurfaceRig;
using Strings = std::vector<std::string>;

const Strings kSyncEvents{"emit display prefs", "emit project scope"};

TEST(Surfaces, EveryShowOrCreateFailsBeforeTheBackendIsHealthyWithoutTouchingWindows) {
  SurfaceRig rig;
  rig.with_main_window();
  ASSERT_TRUE(rig.surfaces.prewarm(Surface::Halo, "http://127.0.0.1:1").ok());
  rig.platform.clear_calls();
  rig.api_base.reset();
  for (auto s : {Surface::Main, Surface::Cockpit, Surface::MiniCockpit, Surface::Halo, Surface::Ghost, Surface::Assistant}) {
    auto r = rig.surfaces.show_or_create(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Desktop API base is unavailable.");
  }
  EXPECT_EQ(rig.platform.calls(), Strings{});
  EXPECT_TRUE(rig.prefs.log.empty());
}

TEST(Surfaces, CompanionGeometryAndAttributesAtCreation) {
  const struct {
    Surface surface;
    LogicalPoint position;
    LogicalSize size;
    bool resizable;
    const char* flag;
  } cases[] = {
      {Surface::Cockpit, {656, 276}, {760, 430}, false, "__TARN_COCKPIT_WINDOW__"},
      {Surface::MiniCockpit, {450, 24}, {540, 56}, false, "__TARN_COCKPIT_WINDOW__"},
      {Surface::Halo, {1176, 24}, {240, 240}, true, "__TARN_HALO_WINDOW__"},
      {Surface::Ghost, {24, 496}, {260, 180}, false, "__TARN_GHOST_WINDOW__"},
      {Surface::Assistant, {24, 24}, {380, 460}, true, "__TARN_ASSISTANT_WINDOW__"},
  };
  for (const auto& c : cases) {
    SurfaceRig rig;
    rig.token = "abc";
    rig.with_main_window();
    ASSERT_TRUE(rig.surfaces.show_or_create(c.surface).ok());
    auto w = rig.platform.window(info(c.surface).label);
    ASSERT_NE(w, nullptr);
    const auto& spec = w->spec();
    SCOPED_TRACE(spec.label);
    EXPECT_EQ(spec.position, c.position);
    EXPECT_EQ(spec.inner_size, c.size);
    EXPECT_EQ(spec.resizable, c.resizable);
    EXPECT_FALSE(spec.decorations);
    EXPECT_FALSE(spec.shadow);
    EXPECT_TRUE(spec.transparent);
    EXPECT_TRUE(spec.always_on_top);
    EXPECT_TRUE(spec.visible);
    EXPECT_EQ(spec.url, "tarn://localhost/" + std::string(info(c.surface).page));
    EXPECT_EQ(spec.title, info(c.surface).title);
    EXPECT_NE(spec.initialization_script.find(c.flag), std::string::npos);
    EXPECT_NE(spec.initialization_script.find("\"http://127.0.0.1:8123\""), std::string::npos);
    EXPECT_NE(spec.initialization_script.find("window.__TARN_LOCAL_TOKEN = \"abc\";"), std::string::npos);
    ASSERT_TRUE(spec.on_navigation);
    EXPECT_FALSE(spec.on_navigation("https://example.com/"));
    EXPECT_EQ(rig.prefs.log.size() >= 2 && rig.prefs.log.back() == "emit project scope",
              c.surface != Surface::Assistant);
  }
}

TEST(Surfaces, FallbackGeometryWithoutMainWindowAndSavedValues) {
  SurfaceRig rig;
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Halo).ok());
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Ghost).ok());
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Assistant).ok());
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::MiniCockpit).ok());
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Cockpit).ok());
  EXPECT_EQ(rig.platform.window("halo")->spec().position, (LogicalPoint{200, 100}));
  EXPECT_EQ(rig.platform.window("ghost")->spec().position, (LogicalPoint{200, 340}));
  EXPECT_EQ(rig.platform.window("assistant")->spec().position, (LogicalPoint{200, 100}));
  EXPECT_EQ(rig.platform.window("cockpit-mini")->spec().position, (LogicalPoint{100, 100}));
  EXPECT_EQ(rig.platform.window("cockpit")->spec().position, std::nullopt);

  SurfaceRig saved;
  saved.with_main_window();
  saved.prefs.halo = {LogicalPoint{-3000, -3000}, LogicalSize{50, 900}};
  saved.prefs.ghost = LogicalPoint{10, 20};
  saved.prefs.cockpit.pinned = false;
  ASSERT_TRUE(saved.surfaces.show_or_create(Surface::Halo).ok());
  ASSERT_TRUE(saved.surfaces.show_or_create(Surface::Ghost).ok());
  ASSERT_TRUE(saved.surfaces.show_or_create(Surface::Cockpit).ok());
  EXPECT_EQ(saved.platform.window("halo")->spec().position, (LogicalPoint{-3000, -3000}));
  EXPECT_EQ(saved.platform.window("halo")->spec().inner_size, (LogicalSize{100, 400}));
  EXPECT_EQ(saved.platform.window("ghost")->spec().position, (LogicalPoint{10, 20}));
  EXPECT_EQ(saved.platform.window("ghost")->spec().inner_size, (LogicalSize{260, 180}));
  EXPECT_FALSE(saved.platform.window("cockpit")->spec().always_on_top);
  EXPECT_EQ(saved.platform.calls_starting("cockpit."),
            (Strings{"cockpit.set_always_on_top false", "cockpit.set_size 760x430"}));

  SurfaceRig unreadable;
  unreadable.with_main_window();
  unreadable.prefs.load_fails = true;
  ASSERT_TRUE(unreadable.surfaces.show_or_create(Surface::Halo).ok());
  EXPECT_EQ(unreadable.platform.window("halo")->spec().position, (LogicalPoint{1176, 24}));
}

TEST(Surfaces, RememberedCockpitPositionIsCheckedAgainstTheMonitors) {
  const struct {
    LogicalPoint saved;
    std::optional<LogicalPoint> opened_at;
    Strings diagnostics;
  } cases[] = {
      {{5000, 20}, LogicalPoint{656, 276}, {"Cockpit position 5000x20 was off-screen. Resetting to default."}},
      {{-700, 24}, LogicalPoint{-700, 24}, {}},
  };
  for (const auto& c : cases) {
    SurfaceRig rig;
    rig.with_main_window();
    rig.prefs.cockpit.position = c.saved;
    ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Cockpit).ok());
    EXPECT_EQ(rig.platform.window("cockpit")->spec().position, c.opened_at);
    EXPECT_EQ(rig.diagnostics, c.diagnostics);
    EXPECT_EQ(rig.prefs.cockpit.position, c.saved) << "the stored position is not changed";
  }
  SurfaceRig no_windows;
  EXPECT_TRUE(no_windows.surfaces.cockpit_position_is_visible(99999, 99999, 760, 430));
}

TEST(Surfaces, ShowingAnExistingWindowRecoversShowsFocusesAndSynchronises) {
  SurfaceRig rig;
  rig.with_main_window();
  ASSERT_TRUE(rig.surfaces.prewarm(Surface::Halo, "http://127.0.0.1:8123").ok());
  auto halo = rig.platform.window("halo");
  EXPECT_FALSE(halo->visible());
  EXPECT_TRUE(rig.prefs.log.empty()) << "prewarm sends no synchronisation";
  EXPECT_TRUE(halo->evaluated_scripts().empty());
  ASSERT_TRUE(rig.surfaces.prewarm(Surface::Halo, "x").ok());
  EXPECT_EQ(rig.platform.created_labels().size(), 2U) << "prewarm of an existing window does nothing";

  rig.platform.clear_calls();
  ASSERT_TRUE(rig.surfaces.show_or_create_halo_window().ok());
  EXPECT_EQ(rig.platform.calls_starting("halo."),
            (Strings{"halo.eval " + std::string(kRecoveryScript), "halo.show", "halo.set_focus"}));
  EXPECT_EQ(rig.prefs.log, kSyncEvents);
  EXPECT_FALSE(halo->minimized());
}

TEST(Surfaces, ShowAndFocusFailuresStopTheSequence) {
  for (const char* failing : {"show", "set_focus"}) {
    SurfaceRig rig;
    rig.with_main_window();
    ASSERT_TRUE(rig.surfaces.prewarm(Surface::Ghost, "b").ok());
    rig.platform.window("ghost")->fail(failing, std::string("refused ") + failing);
    auto r = rig.surfaces.show_or_create_ghost_window();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("refused ") + failing);
    EXPECT_TRUE(rig.prefs.log.empty());
    EXPECT_EQ(rig.platform.calls_starting("ghost.set_focus").size(), std::string(failing) == "set_focus" ? 1U : 0U);
  }
}

TEST(Surfaces, ToggleHidesVisibleAndShowsHiddenWithSynchronisationOnlyForTheCockpitFamily) {
  for (auto s : {Surface::Halo, Surface::Assistant}) {
    SurfaceRig rig;
    rig.with_main_window();
    ASSERT_TRUE(rig.surfaces.toggle(s).ok());  // absent: created and shown
    auto w = rig.platform.window(info(s).label);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->visible());
    rig.prefs.log.clear();
    rig.api_base.reset();  // an existing window does not need the API base
    ASSERT_TRUE(rig.surfaces.toggle(s).ok());
    EXPECT_FALSE(w->visible());
    EXPECT_TRUE(rig.prefs.log.empty());
    ASSERT_TRUE(rig.surfaces.toggle(s).ok());
    EXPECT_TRUE(w->visible());
    EXPECT_TRUE(w->focused());
    EXPECT_EQ(rig.prefs.log, s == Surface::Assistant ? Strings{} : kSyncEvents);
  }
}

TEST(Surfaces, FailuresAfterTheWindowIsBuilt) {
  SurfaceRig emits;
  emits.prefs.emits_fail = true;
  ASSERT_TRUE(emits.surfaces.show_or_create(Surface::Ghost).ok()) << "a failed synchronisation is dropped";
  EXPECT_EQ(emits.prefs.log, kSyncEvents) << "and the second event is still sent";

  SurfaceRig pin;
  pin.prefs.apply_fails = true;
  auto r = pin.surfaces.show_or_create(Surface::Cockpit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot pin");
  auto cockpit = pin.platform.window("cockpit");
  ASSERT_NE(cockpit, nullptr) << "the window stays";
  EXPECT_EQ(cockpit->handler_count(), 0U) << "without its event handler";
  EXPECT_EQ(pin.prefs.log, Strings{"apply cockpit prefs pinned"}) << "and no synchronisation";
}

TEST(Surfaces, HideOfAnAbsentWindowSucceedsQuietly) {
  SurfaceRig rig;
  EXPECT_TRUE(rig.surfaces.hide_ghost_window().ok());
  EXPECT_EQ(rig.platform.calls(), Strings{});
}

TEST(Surfaces, CloseHidesCompanionsButDestroysTheMiniCockpit) {
  SurfaceRig rig;
  rig.with_main_window();
  for (auto s : {Surface::Cockpit, Surface::Halo, Surface::Ghost, Surface::Assistant}) {
    ASSERT_TRUE(rig.surfaces.show_or_create(s).ok());
    auto w = rig.platform.window(info(s).label);
    EXPECT_TRUE(w->fire_close_requested().close_prevented()) << w->label();
    EXPECT_FALSE(w->visible());
    EXPECT_EQ(rig.platform.find_window(w->label()), w);
  }
  ASSERT_TRUE(rig.surfaces.show_or_create_mini_cockpit_window().ok());
  auto mini = rig.platform.window("cockpit-mini");
  EXPECT_FALSE(mini->fire_close_requested().close_prevented());
  EXPECT_EQ(rig.platform.find_window("cockpit-mini"), nullptr);
  rig.token = "new-token";
  ASSERT_TRUE(rig.surfaces.toggle_mini_cockpit_window().ok());
  auto rebuilt = rig.platform.window("cockpit-mini");
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, mini);
  EXPECT_NE(rebuilt->spec().initialization_script.find("new-token"), std::string::npos);
}

TEST(Surfaces, MovesStoreRoundedLogicalPositionsAndHaloResizesStoreItsSize) {
  SurfaceRig rig;
  rig.with_main_window();
  for (auto s : {Surface::Cockpit, Surface::Halo, Surface::Ghost, Surface::Assistant, Surface::MiniCockpit}) {
    ASSERT_TRUE(rig.surfaces.show_or_create(s).ok());
    rig.platform.window(info(s).label)->set_scale(2.0);
  }
  rig.prefs.log.clear();
  rig.prefs.save_fails = true;  // a failing save is dropped
  for (const char* label : {"cockpit", "halo", "ghost", "assistant", "cockpit-mini"}) {
    rig.platform.window(label)->fire_moved(PhysicalPoint{401, 201});
  }
  rig.platform.window("halo")->fire_resized({300, 301});
  rig.platform.window("ghost")->fire_resized({300, 300});
  rig.platform.window("halo")->fail("scale_factor", "no scale");
  rig.platform.window("halo")->fire_resized({500, 500});  // ignored without a scale factor
  rig.platform.window("halo")->fire_moved(PhysicalPoint{-3, 7});  // moves fall back to scale 1
  EXPECT_EQ(rig.prefs.log, (Strings{"store cockpit position 201,101", "store halo position 201,101",
                                    "store ghost position 201,101", "store halo size 150x150.5",
                                    "store halo position -3,7"}));
}

TEST(Surfaces, MainWindowLogsEachStepAndReusesTheWindow) {
  SurfaceRig rig;
  ASSERT_TRUE(rig.surfaces.create_main_window("http://127.0.0.1:9/").ok());
  auto main = rig.platform.window("main");
  const auto& spec = main->spec();
  EXPECT_EQ(spec.title, "Tarn-Monitor");
  EXPECT_EQ(spec.inner_size, (LogicalSize{1600, 980}));
  EXPECT_EQ(spec.position, std::nullopt);
  EXPECT_TRUE(spec.decorations);
  EXPECT_TRUE(spec.resizable);
  EXPECT_TRUE(spec.transparent_title_bar);
  EXPECT_FALSE(spec.transparent);
  EXPECT_EQ(spec.background_color, (platform::Rgba{11, 8, 24, 255}));
  EXPECT_EQ(spec.initialization_script, "window.__TARN_API_BASE = \"http://127.0.0.1:9/\";");
  EXPECT_EQ(rig.diagnostics, (Strings{"Main window created.", "Main window shown.", "Main window focused."}));

  rig.diagnostics.clear();
  main->set_minimized_flag(true);
  ASSERT_TRUE(rig.surfaces.show_or_create_main_window().ok());
  EXPECT_EQ(rig.diagnostics, (Strings{"Reusing existing main window.", "Main window was minimized. Restoring it.",
                                      "Main window shown.", "Main window focused."}));
  EXPECT_FALSE(main->minimized());
  EXPECT_EQ(rig.platform.created_labels(), Strings{"main"});
  EXPECT_TRUE(main->evaluated_scripts().empty()) << "the main window gets no recovery script";
  EXPECT_TRUE(rig.prefs.log.empty()) << "nor synchronisation events";

  rig.diagnostics.clear();
  main->fail("show", "show refused");
  auto r = rig.surfaces.create_main_window("ignored");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "show refused");
  EXPECT_EQ(rig.diagnostics, Strings{"Reusing existing main window."});
}

TEST(Surfaces, MainWindowCloseFollowsBackgroundMonitoring) {
  const struct {
    Result<bool> background;
    bool tray_shown;
    bool prevented;
    std::vector<int> exits;
    std::string line;
    std::string hint;
  } cases[] = {
      {true, true, true, {}, "Main window hidden to tray. Background monitoring keeps local alerts running until Quit.",
       "Close hides Tarn-Monitor to the tray: background monitoring keeps it watching. Quit from the tray menu."},
      // A tray that no StatusNotifier host shows could never bring the window back.
      {true, false, false, {0},
       "Main window closed with background monitoring on, but no tray is shown on this desktop to bring it back. "
       "Exiting app.",
       "Close quits Tarn-Monitor: no tray is shown on this desktop to keep it in."},
      {false, true, false, {0}, "Main window closed with background monitoring off. Exiting app.",
       "Close quits Tarn-Monitor. Turn on background monitoring to keep it running in the tray."},
      {fail("poisoned lock: another task failed inside"), true, false, {0},
       "Main window closed with background monitoring off. Exiting app.",
       "Close quits Tarn-Monitor. Turn on background monitoring to keep it running in the tray."},
  };
  for (const auto& c : cases) {
    SurfaceRig rig;
    rig.background = c.background;
    ASSERT_TRUE(rig.platform.create_tray(platform::TraySpec{}).ok());
    rig.platform.set_tray_host(c.tray_shown);
    ASSERT_TRUE(rig.surfaces.create_main_window("b").ok());
    rig.diagnostics.clear();
    auto main = rig.platform.window("main");
    EXPECT_EQ(main->fire_close_requested().close_prevented(), c.prevented);
    EXPECT_EQ(rig.platform.exit_requests(), c.exits);
    EXPECT_EQ(rig.diagnostics, Strings{c.line});
    if (c.prevented) {
      EXPECT_FALSE(main->visible());
    }
    // The close button said beforehand what closing would do, and a hide says where it went.
    EXPECT_EQ(main->close_hint(), c.hint);
    EXPECT_EQ(rig.platform.notifications().size(), c.prevented ? 1u : 0u);
  }
}

TEST(Surfaces, MainWindowIsToldWhereItGoesOnlyTheFirstTimeItHidesToTheTray) {
  SurfaceRig rig;
  rig.background = true;
  ASSERT_TRUE(rig.platform.create_tray(platform::TraySpec{}).ok());
  rig.platform.set_tray_host(true);
  ASSERT_TRUE(rig.surfaces.create_main_window("b").ok());
  auto main = rig.platform.window("main");
  EXPECT_TRUE(main->fire_close_requested().close_prevented());
  ASSERT_TRUE(rig.surfaces.show_or_create_main_window().ok());
  EXPECT_TRUE(main->fire_close_requested().close_prevented());
  ASSERT_EQ(rig.platform.notifications().size(), 1u);
  EXPECT_EQ(rig.platform.notifications()[0].title, "Tarn-Monitor is still running");
  // Turned off later: the hint follows once the shell is told.
  rig.background = false;
  rig.surfaces.refresh_main_close_hint();
  EXPECT_EQ(main->close_hint(), main_close_hint(false, true));
}

// Only the user's moves are remembered: the shell's own (keeping the cockpit on screen, a reset,
// the "topCenter" placement) are not, while a later drag still is.
TEST(Surfaces, MovesTheShellMakesAreNotStoredAsTheUsers) {
  SurfaceRig rig;
  rig.with_main_window();
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Cockpit).ok());
  auto cockpit = rig.platform.window("cockpit");
  auto moved_to_where_it_was_put = [&] {
    const auto at = cockpit->logical_position().value();
    cockpit->fire_moved(PhysicalPoint{static_cast<int32_t>(at.x), static_cast<int32_t>(at.y)});
  };
  rig.prefs.log.clear();
  ASSERT_TRUE(rig.surfaces.resize_cockpit(std::nullopt, 30, std::string("topCenter")).ok());
  moved_to_where_it_was_put();
  ASSERT_TRUE(rig.surfaces.reset_cockpit_position().ok());
  moved_to_where_it_was_put();
  cockpit->set_physical_position({10000, 40});
  ASSERT_TRUE(rig.surfaces.show_or_create_cockpit_window().ok());
  moved_to_where_it_was_put();
  Strings stores;
  for (const auto& line : rig.prefs.log) {
    if (line.rfind("store ", 0) == 0) stores.push_back(line);
  }
  EXPECT_EQ(stores, Strings{"store cockpit position none"}) << "only the reset's own clearing";
  cockpit->fire_moved(PhysicalPoint{123, 45});  // the user drags it
  EXPECT_EQ(rig.prefs.log.back(), "store cockpit position 123,45");
}

TEST(Surfaces, ResizeRequestsFromPages) {
  SurfaceRig rig;
  rig.with_main_window();
  EXPECT_TRUE(rig.surfaces.resize_cockpit(std::nullopt, 30, std::nullopt).ok());
  EXPECT_EQ(rig.platform.created_labels(), Strings{"main"}) << "resizing an absent cockpit creates nothing";
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Cockpit).ok());
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::MiniCockpit).ok());
  ASSERT_TRUE(rig.surfaces.show_or_create(Surface::Assistant).ok());
  rig.platform.clear_calls();
  ASSERT_TRUE(rig.surfaces.resize_cockpit(std::nullopt, 30, std::nullopt).ok());
  ASSERT_TRUE(rig.surfaces.resize_cockpit(2000, 900, std::nullopt).ok());
  ASSERT_TRUE(rig.surfaces.resize_cockpit(std::nullopt, 30, std::string("topCenter")).ok());
  ASSERT_TRUE(rig.surfaces.resize_mini_cockpit(50).ok());
  ASSERT_TRUE(rig.surfaces.resize_assistant(1000).ok());
  // From its place at (656, 276) the 1040 x 720 cockpit would reach past the 1440 x 900 screen:
  // it is moved back inside. The mini cockpit keeps its centre while it stands where it was put.
  EXPECT_EQ(rig.platform.calls_starting("cockpit.set"),
            (Strings{"cockpit.set_size 760x200", "cockpit.set_size 1040x720", "cockpit.set_position 400,180",
                     "cockpit.set_size 760x56", "cockpit.set_position 340,24"}));
  EXPECT_EQ(rig.platform.calls_starting("cockpit-mini.set"),
            (Strings{"cockpit-mini.set_size 190x56", "cockpit-mini.set_position 625,24"}));
  EXPECT_EQ(rig.platform.calls_starting("assistant."), Strings{"assistant.set_size 380x720"});
  rig.platform.window("assistant")->fail("set_size", "size refused");
  EXPECT_EQ(rig.surfaces.resize_assistant(300).error(), "size refused");
}

TEST(Surfaces, EnsureCockpitVisibleMovesAnOffScreenWindowBack) {
  SurfaceRig rig;
  rig.with_main_window();
  ASSERT_TRUE(rig.surfaces.prewarm(Surface::Cockpit, "b").ok());
  auto cockpit = rig.platform.window("cockpit");
  cockpit->set_scale(2.0);
  cockpit->set_physical_size({1520, 860});
  cockpit->set_physical_position({10000, 40});
  rig.platform.clear_calls();
  ASSERT_TRUE(rig.surfaces.show_or_create_cockpit_window().ok());
  EXPECT_EQ(rig.platform.calls_starting("cockpit.set"), (Strings{"cockpit.set_position 656,276", "cockpit.set_focus"}));
  cockpit->fail("set_position", "move refused");
  cockpit->set_physical_position({10000, 40});
  EXPECT_EQ(rig.surfaces.show_or_create_cockpit_window().error(), "move refused");
}

TEST(Surfaces, ResetCockpitPosition) {
  SurfaceRig hidden;
  hidden.with_main_window();
  hidden.prefs.cockpit.position = LogicalPoint{5, 5};
  ASSERT_TRUE(hidden.surfaces.prewarm(Surface::Cockpit, "b").ok());
  hidden.platform.clear_calls();
  hidden.prefs.log.clear();
  ASSERT_TRUE(hidden.surfaces.reset_cockpit_position().ok());
  EXPECT_EQ(hidden.prefs.cockpit.position, std::nullopt);
  EXPECT_EQ(hidden.platform.calls_starting("cockpit."),
            (Strings{"cockpit.set_position 656,276", "cockpit.show", "cockpit.set_focus"}));
  EXPECT_EQ(hidden.prefs.log, Strings{"store cockpit position none"}) << "no synchronisation, no recovery";

  SurfaceRig absent;
  absent.with_main_window();
  absent.prefs.cockpit.position = LogicalPoint{5, 5};
  ASSERT_TRUE(absent.surfaces.reset_cockpit_position().ok());
  EXPECT_EQ(absent.platform.window("cockpit")->spec().position, (LogicalPoint{656, 276}));

  SurfaceRig failing;
  failing.prefs.save_fails = true;
  EXPECT_EQ(failing.surfaces.reset_cockpit_position().error(), "disk full");
  EXPECT_EQ(failing.platform.created_labels(), Strings{});
}

}  // namespace
}  // namespace tarn::surfaces
