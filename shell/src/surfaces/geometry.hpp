#pragma once
// Window geometry of the surfaces in logical points, computed from monitor data. Pure: the
// callers do the window-layer queries.
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace tarn::surfaces {

using platform::LogicalPoint;
using platform::LogicalSize;
using platform::Monitor;

inline constexpr LogicalSize kCockpitSize{760, 430};
inline constexpr LogicalSize kMiniCockpitSize{540, 56};
inline constexpr LogicalSize kHaloDefaultSize{240, 240};
inline constexpr LogicalSize kGhostSize{260, 180};
inline constexpr LogicalSize kAssistantSize{380, 460};
inline constexpr double kEdgeMargin = 24;
inline constexpr double kCompanionGap = 12;  // between two companions placed by default
inline constexpr double kVisibleOverlap = 40;

// Nearest integer, halves away from zero.
double round_half_away(double v);
// max(v, lo) then min(.., hi); NaN becomes lo.
double clamp_number(double v, double lo, double hi);

// A rectangle in logical points.
struct LogicalRect {
  double x = 0, y = 0, width = 0, height = 0;
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  bool operator==(const LogicalRect&) const = default;
};
bool overlaps(const LogicalRect& a, const LogicalRect& b);

// The part of the monitor panels and docks leave free, in logical points (the full monitor
// when the windowing layer reports no work area).
LogicalRect work_area(const Monitor& monitor);

// Where the five companions open by default, together: inside the primary monitor's work area
// and clear of each other, on any screen from 1366 x 768 up. HALO sits top right with the
// cockpit below it, the assistant top left with Ghost below it, the mini cockpit at the top
// centre; a window that does not fit its place takes the nearest free one.
struct CompanionPlaces {
  LogicalPoint cockpit, mini, halo, ghost, assistant;
};
// `halo` is HALO's size at creation (a saved size counts), `mini_width` the mini cockpit's width.
CompanionPlaces plan_companion_places(const Monitor& primary, LogicalSize halo = kHaloDefaultSize,
                                      double mini_width = kMiniCockpitSize.width);

// The cockpit's place in that plan, for a cockpit `width` wide (its right edge stays where the
// plan puts it), rounded; none without a primary monitor.
std::optional<LogicalPoint> default_cockpit_position(const std::optional<Monitor>& primary, double width);
// Moves a window's rectangle the least that puts it inside the work area (when it fits at all).
LogicalPoint kept_inside(const LogicalRect& area, const LogicalRect& window);

// The window (rounded) overlaps some monitor (full size, rounded logical) by more than 40 on
// each axis. An empty list is never visible.
bool position_visible_on(const std::vector<Monitor>& monitors, double x, double y, double width, double height);

// Their places in the plan; without a primary monitor (100, 100), HALO (200, 100), Ghost
// (200, 340), the assistant (200, 100).
LogicalPoint mini_cockpit_position(const std::optional<Monitor>& primary, double width = kMiniCockpitSize.width);
LogicalPoint halo_default_position(const std::optional<Monitor>& primary, LogicalSize halo = kHaloDefaultSize);
LogicalPoint ghost_default_position(const std::optional<Monitor>& primary);
LogicalPoint assistant_position(const std::optional<Monitor>& primary);

// Saved HALO size with each side clamped to 100..400; 240 x 240 when none is saved.
LogicalSize halo_initial_size(const std::optional<LogicalSize>& saved);

// Size asked of the detached cockpit by its page: width 320..1040 (760 when absent), height
// 200..720, or 56..720 with the placement "topCenter".
LogicalSize cockpit_request_size(std::optional<double> width, double height, const std::optional<std::string>& placement);
bool is_top_center(const std::optional<std::string>& placement);
// x = round(mx/s + (mw/s - width)/2), y = round(my/s + 24); none without a primary monitor.
std::optional<LogicalPoint> top_center_position(const std::optional<Monitor>& primary, double width);
LogicalSize mini_cockpit_request_size(double width);
LogicalSize assistant_request_size(double height);

}  // namespace tarn::surfaces
