#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"

namespace tarn::platform::fake {
namespace {

WindowSpec spec(std::string label) {
  WindowSpec s;
  s.label = std::move(label);
  s.url = asset_url("halo.html");
  s.inner_size = {240, 240};
  s.position = LogicalPoint{1176, 104};
  s.visible = false;
  return s;
}

TEST(FakeWindow, KeepsGeometryInPhysicalPixelsAndLogsCalls) {
  FakePlatform p;
  p.set_default_scale(2.0);
  auto created = p.create_window(spec("halo"));
  ASSERT_TRUE(created.ok());
  auto w = p.window("halo");
  EXPECT_FALSE(w->visible());
  EXPECT_EQ(*w->outer_position(), (PhysicalPoint{2352, 208}));
  ASSERT_TRUE(w->set_size({150.5, 100}).ok());
  EXPECT_EQ(*w->inner_size(), (PhysicalSize{301, 200}));
  ASSERT_TRUE(w->set_position({-10.25, 3}).ok());
  EXPECT_EQ(*w->outer_position(), (PhysicalPoint{-21, 6}));  // -20.5 rounds away from zero
  EXPECT_EQ(p.calls_starting("halo.set"),
            (std::vector<std::string>{"halo.set_size 150.5x100", "halo.set_position -10.25,3"}));
}

TEST(FakeWindow, CloseDestroysUnlessAHandlerPreventsIt) {
  FakePlatform p;
  ASSERT_TRUE(p.create_window(spec("cockpit")).ok());
  ASSERT_TRUE(p.create_window(spec("cockpit-mini")).ok());
  auto kept = p.window("cockpit");
  int destroyed_events = 0;
  kept->on_window_event([](WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested) e.prevent_close();
  });
  auto mini = p.window("cockpit-mini");
  mini->on_window_event([&](WindowEvent& e) { destroyed_events += e.kind == WindowEventKind::Destroyed; });

  EXPECT_TRUE(kept->fire_close_requested().close_prevented());
  EXPECT_NE(p.find_window("cockpit"), nullptr);

  ASSERT_TRUE(mini->close().ok());
  EXPECT_EQ(p.find_window("cockpit-mini"), nullptr);
  EXPECT_EQ(destroyed_events, 1);
  EXPECT_FALSE(mini->show().ok()) << "a destroyed window refuses every operation";
  EXPECT_TRUE(p.create_window(spec("cockpit-mini")).ok()) << "the label is free again";
  EXPECT_FALSE(p.create_window(spec("cockpit")).ok()) << "one window per label";
}

TEST(FakePlatform, InjectedFailuresHitOnlyTheirOperation) {
  FakePlatform p;
  p.fail("create_window:ghost", "ghost build failed");
  p.fail("halo.set_focus", "focus refused");
  p.fail("register_shortcut:Ctrl+Shift+P", "taken");

  auto ghost = p.create_window(spec("ghost"));
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error(), "ghost build failed");
  ASSERT_TRUE(p.create_window(spec("halo")).ok());
  auto halo = p.window("halo");
  EXPECT_TRUE(halo->show().ok());
  auto focus = halo->set_focus();
  ASSERT_FALSE(focus.ok());
  EXPECT_EQ(focus.error(), "focus refused");

  EXPECT_TRUE(p.register_shortcut("Ctrl+Shift+H", [](ShortcutState) {}).ok());
  EXPECT_FALSE(p.register_shortcut("Ctrl+Shift+P", [](ShortcutState) {}).ok());
  EXPECT_EQ(p.shortcuts(), (std::vector<std::string>{"Ctrl+Shift+H"}));
  EXPECT_EQ(p.calls(), (std::vector<std::string>{"create_window ghost", "create_window halo", "halo.show",
                                                 "halo.set_focus", "register_shortcut Ctrl+Shift+H",
                                                 "register_shortcut Ctrl+Shift+P"}));
}

TEST(FakePlatform, MonitorsAreSeenThroughWindowsAndThePlatform) {
  FakePlatform p;
  Monitor m{"M", {0, 0}, {2880, 1800}, {0, 50}, {2880, 1750}, 2.0};
  p.set_monitors({m}, 0);
  ASSERT_TRUE(p.create_window(spec("main")).ok());
  auto primary = p.window("main")->primary_monitor();
  ASSERT_TRUE(primary.ok());
  ASSERT_TRUE(primary->has_value());
  EXPECT_EQ(**primary, m);
  p.set_monitors({m}, std::nullopt);
  EXPECT_FALSE(p.primary_monitor()->has_value());
  EXPECT_EQ(p.monitors()->size(), 1U);
}

}  // namespace
}  // namespace tarn::platform::fake
