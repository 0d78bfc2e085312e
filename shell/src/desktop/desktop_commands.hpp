#pragma once
// The desktop-integration commands of the pages: notifications, autostart, background
// monitoring, outside links and the clipboard.
#include "commands/command_table.hpp"
#include "core/managed_state.hpp"
#include "desktop/desktop_services.hpp"

namespace tarn::desktop {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// The platform in `services` and `background` must outlive the table.
void register_desktop_commands(commands::CommandTable& table, const DesktopServices& services,
                               core::BackgroundMonitoringState& background);

// The main window's close rule reads the flag through this: the value, or the poisoned text.
Result<bool> read_background_monitoring(core::BackgroundMonitoringState& background);

}  // namespace tarn::desktop
