#include "surfaces/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tarn::surfaces {

double round_half_away(double v) { return std::round(v); }

double clamp_number(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

namespace {

struct LogicalRect {
  double x, y, w, h;
};

LogicalRect logical(const Monitor& m) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
}

}  // namespace

std::optional<LogicalPoint> default_cockpit_position(const std::optional<Monitor>& primary, double width) {
  if (!primary) return std::nullopt;
  const auto r = logical(*primary);
  return LogicalPoint{round_half_away(r.x + r.w - width - kEdgeMargin), round_half_away(r.y + kEdgeMargin)};
}

bool position_visible_on(const std::vector<Monitor>& monitors, double x, double y, double width, double height) {
  const double w = round_half_away(width);
  const double h = round_half_away(height);
  for (const auto& m : monitors) {
    const auto r = logical(m);
    const double mx = round_half_away(r.x), my = round_half_away(r.y);
    const double mw = round_half_away(r.w), mh = round_half_away(r.h);
    if (mx + kVisibleOverlap < x + w && x < mx + mw - kVisibleOverlap && my + kVisibleOverlap < y + h &&
        y < my + mh - kVisibleOverlap) {
      return true;
    }
  }
  return false;
}

LogicalPoint mini_cockpit_position(const std::optional<Monitor>& primary) {
  if (!primary) return {100, 100};
  const auto r = logical(*primary);
  return {r.x + (r.w - kMiniCockpitSize.width) / 2, r.y + kEdgeMargin};
}

LogicalPoint halo_default_position(const std::optional<Monitor>& primary) {
  if (!primary) return {200, 100};
  const auto r = logical(*primary);
  return {r.x + (r.w - kHaloDefaultSize.width) - kEdgeMargin, r.y + 104};
}

LogicalPoint ghost_default_position(const std::optional<Monitor>& primary) {
  if (!primary) return {200, 340};
  const auto r = logical(*primary);
  return {r.x + (r.w - kGhostSize.width) - kEdgeMargin, r.y + 364};
}

LogicalPoint assistant_position(const std::optional<Monitor>& primary) {
  if (!primary) return {200, 100};
  const auto r = logical(*primary);
  return {r.x + (r.w - kAssistantSize.width) / 2, r.y + 84};
}

LogicalSize halo_initial_size(const std::optional<LogicalSize>& saved) {
  if (!saved) return kHaloDefaultSize;
  return {clamp_number(saved->width, 100, 400), clamp_number(saved->height, 100, 400)};
}

bool is_top_center(const std::optional<std::string>& placement) { return placement && *placement == "topCenter"; }

LogicalSize cockpit_request_size(std::optional<double> width, double height, const std::optional<std::string>& placement) {
  const double w = width ? clamp_number(*width, 320, 1040) : kCockpitSize.width;
  const double h = clamp_number(height, is_top_center(placement) ? 56 : 200, 720);
  return {w, h};
}

std::optional<LogicalPoint> top_center_position(const std::optional<Monitor>& primary, double width) {
  if (!primary) return std::nullopt;
  const auto r = logical(*primary);
  return LogicalPoint{round_half_away(r.x + (r.w - width) / 2), round_half_away(r.y + kEdgeMargin)};
}

LogicalSize mini_cockpit_request_size(double width) { return {clamp_number(width, 190, 800), kMiniCockpitSize.height}; }

LogicalSize assistant_request_size(double height) { return {kAssistantSize.width, clamp_number(height, 220, 720)}; }

}  // namespace tarn::surfaces
