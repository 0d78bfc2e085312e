#include "surfaces/surface_commands.hpp"

namespace tarn::surfaces {

void register_surface_commands(commands::CommandTable& table, Surfaces& s) {
  using commands::arg;
  auto op = [&table, &s](const std::string& name, Result<void> (Surfaces::*action)()) {
    table.add(name, [&s, action]() -> Result<void> { return (s.*action)(); });
  };
  op("show_main_window", &Surfaces::show_or_create_main_window);
  op("open_detached_cockpit", &Surfaces::show_or_create_cockpit_window);
  op("toggle_detached_cockpit", &Surfaces::toggle_cockpit_window);
  op("hide_detached_cockpit", &Surfaces::hide_cockpit_window);
  op("open_mini_cockpit", &Surfaces::show_or_create_mini_cockpit_window);
  op("hide_mini_cockpit", &Surfaces::hide_mini_cockpit_window);
  table.add(
      "resize_cockpit",
      [&s](std::optional<double> width, double height, std::optional<std::string> placement) -> Result<void> {
        return s.resize_cockpit(width, height, placement);
      },
      arg<std::optional<double>>("width"), arg<double>("height"), arg<std::optional<std::string>>("placement"));
  table.add(
      "resize_mini_cockpit", [&s](double width) -> Result<void> { return s.resize_mini_cockpit(width); },
      arg<double>("width"));
  op("open_halo_cockpit", &Surfaces::show_or_create_halo_window);
  op("toggle_halo_cockpit", &Surfaces::toggle_halo_window);
  op("hide_halo_cockpit", &Surfaces::hide_halo_window);
  op("open_ghost_window", &Surfaces::show_or_create_ghost_window);
  op("hide_ghost_window_cmd", &Surfaces::hide_ghost_window);
  op("open_detached_assistant", &Surfaces::show_or_create_assistant_window);
  op("hide_detached_assistant", &Surfaces::hide_assistant_window);
  table.add(
      "resize_assistant", [&s](double height) -> Result<void> { return s.resize_assistant(height); },
      arg<double>("height"));
}

}  // namespace tarn::surfaces
