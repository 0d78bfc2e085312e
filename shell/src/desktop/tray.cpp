#include "desktop/tray.hpp"

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

namespace tarn::desktop {

using surfaces::Surfaces;

namespace {

struct TrayAction {
  const char* id;
  const char* label;
  Result<void> (Surfaces::*action)();
  std::optional<ShortcutAction> hint;  // the shortcut whose chord the label names
};

const std::array<TrayAction, 13> kItems{{
    {"tray_show_cockpit", "Show Cockpit", &Surfaces::show_or_create_cockpit_window, std::nullopt},
    {"tray_hide_cockpit", "Hide Cockpit", &Surfaces::hide_cockpit_window, std::nullopt},
    {"tray_reset_cockpit", "Reset Cockpit Position", &Surfaces::reset_cockpit_position, std::nullopt},
    {"tray_show_mini", "Show Mini Cockpit", &Surfaces::show_or_create_mini_cockpit_window, std::nullopt},
    {"tray_hide_mini", "Hide Mini Cockpit", &Surfaces::hide_mini_cockpit_window, std::nullopt},
    {"tray_show_halo", "Show HALO", &Surfaces::show_or_create_halo_window, ShortcutAction::Halo},
    {"tray_hide_halo", "Hide HALO", &Surfaces::hide_halo_window, ShortcutAction::Halo},
    {"tray_show_ghost", "Show Ghost", &Surfaces::show_or_create_ghost_window, ShortcutAction::Ghost},
    {"tray_hide_ghost", "Hide Ghost", &Surfaces::hide_ghost_window, ShortcutAction::Ghost},
    {"tray_show_assistant", "Show Assistant", &Surfaces::show_or_create_assistant_window, std::nullopt},
    {"tray_hide_assistant", "Hide Assistant", &Surfaces::hide_assistant_window, std::nullopt},
    {"tray_open_main", "Open Main App", &Surfaces::show_or_create_main_window, std::nullopt},
    {"tray_quit", "Quit", nullptr, std::nullopt},
}};

// The glyph: a gauge arc over a bar chart, '#' opaque, '+' half covered, '.' transparent.
constexpr std::array<std::string_view, 36> kGlyph{{
    "...........................................",
    "...........................................",
    "...........................................",
    "................+#########+................",
    ".............+###############+.............",
    "...........+######+.....+######+...........",
    "..........####+.............+####..........",
    ".........###+.................+###.........",
    "........###.....................###........",
    ".......###.......................###.......",
    "......###.........................###......",
    "......##...........................##......",
    ".....###...........................###.....",
    ".....##.............................##.....",
    "....###.............................###....",
    "....##...............................##....",
    "....##...............................##....",
    "...###..............####.............###...",
    "...##..............######.............##...",
    "...##..............######.............##...",
    "...##...............####..............##...",
    "...##..................................##..",
    "...........................................",
    "...........................................",
    "..........####.....####.....####...........",
    "..........####.....####.....####...........",
    "...................####.....####...........",
    "...................####.....####...........",
    "..........####.....####.....####...........",
    "..........####.....####.....####...........",
    "..........####.....####.....####...........",
    "..........####.....####.....####...........",
    "..........####.....####.....####...........",
    "...........................................",
    "...........................................",
    "...........................................",
}};

}  // namespace

std::vector<platform::TrayMenuItem> tray_menu_items(const ShortcutChords& chords) {
  std::vector<platform::TrayMenuItem> out;
  // Groups: cockpit (with its reset), mini cockpit, HALO, Ghost, assistant, main app, Quit.
  static const std::set<std::string_view> kGroupStarts{"tray_show_mini", "tray_show_halo", "tray_show_ghost",
                                                       "tray_show_assistant", "tray_open_main", "tray_quit"};
  for (const auto& i : kItems) {
    out.push_back({i.id, i.hint ? with_chord_hint(i.label, chords.of(*i.hint)) : std::string(i.label),
                   kGroupStarts.count(i.id) != 0});
  }
  return out;
}

platform::TrayImage tray_icon_image() {
  platform::TrayImage image;
  image.width = 43;
  image.height = 36;
  image.is_template = true;
  image.rgba.reserve(43U * 36U * 4U);
  for (const auto row : kGlyph) {
    for (const char c : row) {
      const uint8_t alpha = c == '#' ? 255 : c == '+' ? 128 : 0;
      image.rgba.insert(image.rgba.end(), {0, 0, 0, alpha});
    }
  }
  return image;
}

void handle_tray_menu_event(const DesktopServices& services, const std::string& id) {
  for (const auto& item : kItems) {
    if (id != item.id) continue;
    if (item.action == nullptr) {
      services.platform->request_exit(0);
      return;
    }
    if (auto r = std::invoke(item.action, *services.surfaces); !r) services.log("Tray action failed: " + r.error());
    return;
  }
}

void handle_tray_icon_event(const DesktopServices& services, const platform::TrayIconEvent& event) {
  if (event.kind != platform::TrayIconEventKind::Click || event.button != platform::MouseButton::Left ||
      event.state != platform::ButtonState::Released) {
    return;
  }
  if (auto r = services.surfaces->toggle_cockpit_window(); !r) services.log("Tray icon toggle failed: " + r.error());
}

void create_tray(const DesktopServices& services) {
  platform::TraySpec spec;
  spec.id = kTrayId;
  spec.icon = tray_icon_image();
  spec.menu = tray_menu_items(services.chords);
  spec.on_menu = [services](const std::string& id) { handle_tray_menu_event(services, id); };
  spec.on_icon = [services](const platform::TrayIconEvent& e) { handle_tray_icon_event(services, e); };
  if (auto r = services.platform->create_tray(std::move(spec)); !r) {
    services.log("Tray creation failed; continuing without tray: " + r.error());
    services.err("[tarn-desktop] tray creation failed: " + r.error() + "\n");
    return;
  }
  services.log("Tray created.");
  if (!services.platform->tray_visible()) {
    services.log(std::string(kNoTrayHost));
  }
}

}  // namespace tarn::desktop
