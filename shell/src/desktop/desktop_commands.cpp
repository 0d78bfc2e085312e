#include "desktop/desktop_commands.hpp"

#include "desktop/autostart.hpp"
#include "desktop/external_links.hpp"
#include "desktop/notifications.hpp"

namespace tarn::desktop {

Result<bool> read_background_monitoring(core::BackgroundMonitoringState& background) {
  auto lock = background.enabled.lock();
  if (lock.poisoned()) return fail(kPoisonedLock);
  return *lock;
}

void register_desktop_commands(commands::CommandTable& table, const DesktopServices& services,
                               core::BackgroundMonitoringState& background) {
  using commands::arg;
  platform::Platform* p = services.platform;
  const bool production = services.is_production();
  table.add(
      "send_native_notification",
      [p](std::string title, std::optional<std::string> body) -> Result<json::Value> {
        return send_native_notification(*p, title, body);
      },
      arg<std::string>("title"), arg<std::optional<std::string>>("body"));
  table.add("get_autostart_state", [p, production]() -> Result<json::Value> { return get_autostart_state(*p, production); });
  table.add(
      "set_autostart_state",
      [p, production](bool enabled) -> Result<json::Value> { return set_autostart_state(*p, production, enabled); },
      arg<bool>("enabled"));
  table.add(
      "set_background_monitoring",
      [&background, services](bool enabled) -> Result<void> {
        bool changed = false;
        {
          auto lock = background.enabled.lock();
          if (lock.poisoned()) return fail(kPoisonedLock);
          changed = *lock != enabled;
          *lock = enabled;
        }
        // The close rule depends on it, so the launch log and the close button say when it changed.
        if (changed) {
          services.log(enabled ? "Background monitoring turned on." : "Background monitoring turned off.");
          if (services.surfaces != nullptr) services.surfaces->refresh_main_close_hint();
        }
        return {};
      },
      arg<bool>("enabled"));
  table.add(
      "open_external_url", [p](std::string url) -> Result<void> { return open_external_url(*p, url); },
      arg<std::string>("url"));
  table.add("read_system_clipboard_text", [p]() -> Result<std::string> { return read_system_clipboard_text(*p); });
  // The chords in force, for the pages' shortcut hints.
  table.add("get_global_shortcuts", [chords = shortcut_chords_json(services.chords)]() -> Result<json::Value> { return chords; });
}

}  // namespace tarn::desktop
