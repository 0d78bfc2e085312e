#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "surfaces/geometry.hpp"

namespace tarn::surfaces {
namespace {

const Monitor kRetina{"built-in", {0, 0}, {2880, 1800}, {0, 0}, {2880, 1800}, 2.0};

TEST(Geometry, DefaultPositionsOnA2880x1800MonitorAtScale2) {
  // HALO top right with the cockpit under it, the mini cockpit top centre, the assistant top
  // left with Ghost under it.
  EXPECT_EQ(default_cockpit_position(kRetina, 760), (LogicalPoint{656, 276}));
  EXPECT_EQ(default_cockpit_position(kRetina, 690), (LogicalPoint{726, 276})) << "its right edge stays";
  EXPECT_EQ(mini_cockpit_position(kRetina), (LogicalPoint{450, 24}));
  EXPECT_EQ(halo_default_position(kRetina), (LogicalPoint{1176, 24}));
  EXPECT_EQ(ghost_default_position(kRetina), (LogicalPoint{24, 496}));
  EXPECT_EQ(assistant_position(kRetina), (LogicalPoint{24, 24}));
  EXPECT_EQ(top_center_position(kRetina, 760), (LogicalPoint{340, 24}));
}

// Opened together, the five never cover each other and stay inside the part of the screen that
// panels and docks leave free, from the smallest common laptop screen up.
TEST(Geometry, DefaultPlacesNeverOverlapAndStayInsideTheWorkArea) {
  struct Box {
    const char* name;
    double x, y, w, h;
  };
  const auto cover = [](const Box& a, const Box& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
  };
  const struct {
    const char* name;
    Monitor monitor;
  } screens[] = {
      {"1366x768 bare", {"a", {0, 0}, {1366, 768}, {0, 0}, {1366, 768}, 1.0}},
      {"1366x768, top bar and left dock", {"b", {0, 0}, {1366, 768}, {70, 27}, {1296, 741}, 1.0}},
      {"1366x768, bottom panel", {"c", {0, 0}, {1366, 768}, {0, 0}, {1366, 724}, 1.0}},
      {"1440x900", {"e", {0, 0}, {1440, 900}, {0, 0}, {1440, 900}, 1.0}},
      {"1920x1080 right of another", {"f", {1366, 0}, {1920, 1080}, {1366, 32}, {1920, 1048}, 1.0}},
      {"2560x1600 at scale 2", {"g", {0, 0}, {2560, 1600}, {0, 0}, {2560, 1600}, 2.0}},
      {"3840x2160 at scale 2, top bar", {"h", {0, 0}, {3840, 2160}, {0, 54}, {3840, 2106}, 2.0}},
  };
  for (const auto& s : screens) {
    const std::optional<Monitor> m = s.monitor;
    const auto cockpit = default_cockpit_position(m, kCockpitSize.width).value();
    const auto mini = mini_cockpit_position(m);
    const auto halo = halo_default_position(m);
    const auto ghost = ghost_default_position(m);
    const auto assistant = assistant_position(m);
    const Box boxes[] = {
        {"cockpit", cockpit.x, cockpit.y, kCockpitSize.width, kCockpitSize.height},
        {"mini", mini.x, mini.y, kMiniCockpitSize.width, kMiniCockpitSize.height},
        {"halo", halo.x, halo.y, kHaloDefaultSize.width, kHaloDefaultSize.height},
        {"ghost", ghost.x, ghost.y, kGhostSize.width, kGhostSize.height},
        {"assistant", assistant.x, assistant.y, kAssistantSize.width, kAssistantSize.height},
    };
    const double sc = s.monitor.scale_factor;
    const Box area{"area", s.monitor.work_area_position.x / sc, s.monitor.work_area_position.y / sc,
                   s.monitor.work_area_size.width / sc, s.monitor.work_area_size.height / sc};
    // The mini cockpit as its content may widen it (a demo mode with a long model name), where
    // the others leave the room (on a full 1366 width; a dock takes that room away).
    const auto wide = mini_cockpit_position(m, 666);
    const Box wide_mini{"mini at 666", wide.x, wide.y, 666, kMiniCockpitSize.height};
    const double free_width = s.monitor.work_area_size.width / s.monitor.scale_factor;
    for (std::size_t i = 0; i < std::size(boxes); ++i) {
      if (i != 1 && free_width >= 1366) {
        EXPECT_FALSE(cover(wide_mini, boxes[i])) << s.name << ": the wide mini covers " << boxes[i].name;
      }
    }
    for (std::size_t i = 0; i < std::size(boxes); ++i) {
      const Box& b = boxes[i];
      EXPECT_TRUE(b.x >= area.x && b.y >= area.y && b.x + b.w <= area.x + area.w && b.y + b.h <= area.y + area.h)
          << s.name << ": " << b.name << " at " << b.x << "," << b.y << " leaves the work area";
      for (std::size_t j = i + 1; j < std::size(boxes); ++j) {
        EXPECT_FALSE(cover(b, boxes[j])) << s.name << ": " << b.name << " covers " << boxes[j].name;
      }
    }
  }
}

TEST(Geometry, AWindowIsMovedTheLeastThatKeepsItInside) {
  const LogicalRect area{0, 27, 1366, 741};
  EXPECT_EQ(kept_inside(area, {582, 276, 920, 300}), (LogicalPoint{446, 276}));
  EXPECT_EQ(kept_inside(area, {100, 600, 760, 430}), (LogicalPoint{100, 338}));
  EXPECT_EQ(kept_inside(area, {-50, 0, 200, 200}), (LogicalPoint{0, 27}));
  EXPECT_EQ(kept_inside(area, {10, 40, 200, 200}), (LogicalPoint{10, 40}));
}

TEST(Geometry, FallbacksWithoutAPrimaryMonitor) {
  EXPECT_EQ(default_cockpit_position(std::nullopt, 760), std::nullopt);
  EXPECT_EQ(top_center_position(std::nullopt, 760), std::nullopt);
  EXPECT_EQ(mini_cockpit_position(std::nullopt), (LogicalPoint{100, 100}));
  EXPECT_EQ(halo_default_position(std::nullopt), (LogicalPoint{200, 100}));
  EXPECT_EQ(ghost_default_position(std::nullopt), (LogicalPoint{200, 340}));
  EXPECT_EQ(assistant_position(std::nullopt), (LogicalPoint{200, 100}));
}

TEST(Geometry, UnroundedDefaultsKeepHalvesAndRoundedOnesGoAwayFromZero) {
  const Monitor odd{"odd", {0, 0}, {1441, 900}, {0, 0}, {1441, 900}, 1.0};
  EXPECT_EQ(mini_cockpit_position(odd).x, 450.5);
  EXPECT_EQ(top_center_position(odd, 760)->x, 341);  // 340.5
  const Monitor left{"left", {-1441, 0}, {1441, 900}, {-1441, 0}, {1441, 900}, 1.0};
  EXPECT_EQ(top_center_position(left, 760)->x, -1101);  // -1100.5
  EXPECT_EQ(round_half_away(-2.5), -3);
  EXPECT_EQ(round_half_away(2.5), 3);
}

TEST(Geometry, VisibilityNeedsMoreThan40PointsOfOverlap) {
  const std::vector<Monitor> one{kRetina};
  const struct {
    double x, y;
    bool visible;
  } cases[] = {
      {656, 24, true}, {5000, 20, false}, {-700, 24, true},  // -700 + 760 = 60 > 40
      {-720, 24, false},                                      // exactly 40 is not enough
      {1399, 24, true}, {1400, 24, false}, {0, 859, true}, {0, 860, false}, {0, -390, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_visible_on(one, c.x, c.y, 760, 430), c.visible) << c.x << "," << c.y;
  }
  EXPECT_FALSE(position_visible_on({}, 0, 0, 760, 430));
  const Monitor second{"right", {2880, 0}, {1920, 1080}, {2880, 0}, {1920, 1080}, 1.0};
  EXPECT_TRUE(position_visible_on({kRetina, second}, 3000, 100, 760, 430));
}

TEST(Geometry, RequestedSizesAreClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    std::optional<double> width;
    double height;
    std::optional<std::string> placement;
    LogicalSize want;
  } cockpit[] = {
      {std::nullopt, 30, std::nullopt, {760, 200}}, {std::nullopt, 30, "topCenter", {760, 56}},
      {2000, 900, std::nullopt, {1040, 720}},       {100, 300, "topcenter", {320, 300}},
      {nan, nan, std::nullopt, {320, 200}},
  };
  for (const auto& c : cockpit) {
    EXPECT_EQ(cockpit_request_size(c.width, c.height, c.placement), c.want) << c.height;
  }
  EXPECT_EQ(mini_cockpit_request_size(50), (LogicalSize{190, 56}));
  EXPECT_EQ(mini_cockpit_request_size(1000), (LogicalSize{800, 56}));
  EXPECT_EQ(assistant_request_size(1000), (LogicalSize{380, 720}));
  EXPECT_EQ(assistant_request_size(100), (LogicalSize{380, 220}));
  EXPECT_EQ(assistant_request_size(nan), (LogicalSize{380, 220}));
  EXPECT_EQ(halo_initial_size(LogicalSize{50, 900}), (LogicalSize{100, 400}));
  EXPECT_EQ(halo_initial_size(std::nullopt), (LogicalSize{240, 240}));
}

}  // namespace
}  // namespace tarn::surfaces
