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
inline constexpr double kVisibleOverlap = 40;

// Nearest integer, halves away from zero.
double round_half_away(double v);
// max(v, lo) then min(.., hi); NaN becomes lo.
double clamp_number(double v, double lo, double hi);

// x = round(mx/s + mw/s - width - 24), y = round(my/s + 24); none without a primary monitor.
std::optional<LogicalPoint> default_cockpit_position(const std::optional<Monitor>& primary, double width);

// The window (rounded) overlaps some monitor (full size, rounded logical) by more than 40 on
// each axis. An empty list is never visible.
bool position_visible_on(const std::vector<Monitor>& monitors, double x, double y, double width, double height);

// Horizontally centred, 24 below the top; (100, 100) without a primary monitor. Not rounded.
LogicalPoint mini_cockpit_position(const std::optional<Monitor>& primary);
// Near the right edge: HALO 104 below the top, Ghost 364; (200, 100) / (200, 340) otherwise.
LogicalPoint halo_default_position(const std::optional<Monitor>& primary);
LogicalPoint ghost_default_position(const std::optional<Monitor>& primary);
// Centred, 84 below the top; (200, 100) otherwise.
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
