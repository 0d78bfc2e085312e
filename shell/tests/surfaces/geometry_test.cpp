#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "surfaces/geometry.hpp"

namespace tarn::surfaces {
namespace {

const Monitor kRetina{"built-in", {0, 0}, {2880, 1800}, {0, 0}, {2880, 1800}, 2.0};

TEST(Geometry, DefaultPositionsOnA2880x1800MonitorAtScale2) {
  EXPECT_EQ(default_cockpit_position(kRetina, 760), (LogicalPoint{656, 24}));
  EXPECT_EQ(mini_cockpit_position(kRetina), (LogicalPoint{450, 24}));
  EXPECT_EQ(halo_default_position(kRetina), (LogicalPoint{1176, 104}));
  EXPECT_EQ(ghost_default_position(kRetina), (LogicalPoint{1156, 364}));
  EXPECT_EQ(assistant_position(kRetina), (LogicalPoint{530, 84}));
  EXPECT_EQ(top_center_position(kRetina, 760), (LogicalPoint{340, 24}));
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
  const Monitor left{"left", {-1441, 0}, {1441, 900}, {0, 0}, {1441, 900}, 1.0};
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
