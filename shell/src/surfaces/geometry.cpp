#include "surfaces/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarn::surfaces {

double round_half_away(double v) { return std::round(v); }

double clamp_number(double v, double lo, double hi) {
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

namespace {

struct MonitorRect {
  double x, y, w, h;
};

MonitorRect logical(const Monitor& m) {
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
}

bool inside(const LogicalRect& area, const LogicalRect& r, double margin) {
  return r.x >= area.x + margin && r.y >= area.y + margin && r.right() <= area.right() - margin &&
         r.bottom() <= area.bottom() - margin;
}

bool clear_of(const std::vector<LogicalRect>& placed, const LogicalRect& r, double gap) {
  const LogicalRect grown{r.x - gap, r.y - gap, r.width + 2 * gap, r.height + 2 * gap};
  return std::none_of(placed.begin(), placed.end(), [&](const LogicalRect& p) { return overlaps(grown, p); });
}

// The free spot nearest the wished one: the wish itself (with narrower margins and gaps if it
// fits only so), else the nearest point of an 8-point grid over the area; on a screen too small
// for all five, the wish moved inside the area.
LogicalRect place(const LogicalRect& area, std::vector<LogicalRect>& placed, LogicalSize size, LogicalPoint wish) {
  const LogicalRect wished{wish.x, wish.y, size.width, size.height};
  constexpr std::pair<double, double> kRoom[] = {{kEdgeMargin, kCompanionGap}, {8.0, 4.0}};
  for (const auto& [margin, gap] : kRoom) {
    if (inside(area, wished, margin) && clear_of(placed, wished, gap)) {
      placed.push_back(wished);
      return wished;
    }
  }
  for (const auto& [margin, gap] : kRoom) {
    std::optional<LogicalRect> found;
    double found_distance = 0;
    constexpr double kStep = 8;
    for (double y = area.y + margin; y + size.height <= area.bottom() - margin; y += kStep) {
      for (double x = area.x + margin; x + size.width <= area.right() - margin; x += kStep) {
        const double d = (x - wish.x) * (x - wish.x) + (y - wish.y) * (y - wish.y);
        if (found && d >= found_distance) continue;
        const LogicalRect r{x, y, size.width, size.height};
        if (!clear_of(placed, r, gap)) continue;
        found = r;
        found_distance = d;
      }
    }
    if (found) {
      placed.push_back(*found);
      return *found;
    }
  }
  const LogicalPoint p = kept_inside(area, wished);
  placed.push_back({p.x, p.y, size.width, size.height});
  return placed.back();
}

}  // namespace

bool overlaps(const LogicalRect& a, const LogicalRect& b) {
  return a.x < b.right() && b.x < a.right() && a.y < b.bottom() && b.y < a.bottom();
}

LogicalRect work_area(const Monitor& m) {
  if (m.work_area_size.width == 0 || m.work_area_size.height == 0) {
    const auto r = logical(m);
    return {r.x, r.y, r.w, r.h};
  }
  const double s = m.scale_factor > 0 ? m.scale_factor : 1.0;
  return {m.work_area_position.x / s, m.work_area_position.y / s, m.work_area_size.width / s,
          m.work_area_size.height / s};
}

LogicalPoint kept_inside(const LogicalRect& area, const LogicalRect& w) {
  const double x = std::max(area.x, std::min(w.x, area.right() - w.width));
  const double y = std::max(area.y, std::min(w.y, area.bottom() - w.height));
  return {x, y};
}

CompanionPlaces plan_companion_places(const Monitor& primary, LogicalSize halo, double mini_width) {
  const LogicalRect a = work_area(primary);
  const double m = kEdgeMargin, g = kCompanionGap;
  std::vector<LogicalRect> placed;
  const auto at = [](const LogicalRect& r) { return LogicalPoint{r.x, r.y}; };
  CompanionPlaces out;
  const LogicalRect h = place(a, placed, halo, {a.right() - m - halo.width, a.y + m});
  out.halo = at(h);
  out.cockpit = at(place(a, placed, kCockpitSize, {a.right() - m - kCockpitSize.width, h.bottom() + g}));
  const LogicalRect assistant = place(a, placed, kAssistantSize, {a.x + m, a.y + m});
  out.assistant = at(assistant);
  out.ghost = at(place(a, placed, kGhostSize, {a.x + m, assistant.bottom() + g}));
  // Last, so a bar that its content made wider finds the room between the others.
  const LogicalSize mini{mini_width, kMiniCockpitSize.height};
  out.mini = at(place(a, placed, mini, {a.x + (a.width - mini.width) / 2, a.y + m}));
  return out;
}

std::optional<LogicalPoint> default_cockpit_position(const std::optional<Monitor>& primary, double width) {
  if (!primary) return std::nullopt;
  const LogicalPoint p = plan_companion_places(*primary).cockpit;
  return LogicalPoint{round_half_away(p.x + kCockpitSize.width - width), round_half_away(p.y)};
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

LogicalPoint mini_cockpit_position(const std::optional<Monitor>& primary, double width) {
  if (!primary) return {100, 100};
  return plan_companion_places(*primary, kHaloDefaultSize, width).mini;
}

LogicalPoint halo_default_position(const std::optional<Monitor>& primary, LogicalSize halo) {
  if (!primary) return {200, 100};
  return plan_companion_places(*primary, halo).halo;
}

LogicalPoint ghost_default_position(const std::optional<Monitor>& primary) {
  if (!primary) return {200, 340};
  return plan_companion_places(*primary).ghost;
}

LogicalPoint assistant_position(const std::optional<Monitor>& primary) {
  if (!primary) return {200, 100};
  return plan_companion_places(*primary).assistant;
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
  const auto r = work_area(*primary);
  return LogicalPoint{round_half_away(r.x + (r.width - width) / 2), round_half_away(r.y + kEdgeMargin)};
}

LogicalSize mini_cockpit_request_size(double width) { return {clamp_number(width, 190, 800), kMiniCockpitSize.height}; }

LogicalSize assistant_request_size(double height) { return {kAssistantSize.width, clamp_number(height, 220, 720)}; }

}  // namespace tarn::surfaces
