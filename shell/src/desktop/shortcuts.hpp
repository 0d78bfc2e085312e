#pragma once
// The eight global shortcuts: five toggle a surface, three send a command to the Ghost page.
// Their chords are the services' chords in force (shortcut_chords.hpp); one turned off is
// skipped with a log line.
#include "desktop/desktop_services.hpp"

namespace tarn::desktop {

// The startup step. Only the production identity registers; every other identity writes one
// diagnostic naming itself. A failed registration is logged and the next one is tried.
void register_global_shortcuts(const DesktopServices& services);

}  // namespace tarn::desktop
