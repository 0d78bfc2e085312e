#pragma once
// The surfaces and the desktop integration put together for the running application: the
// entry point creates one DesktopAssembly after the platform and keeps it until exit.
//
//   auto desktop = desktop::assemble_desktop({platform, prefs_ctx, &states.api_base,
//                                             &states.background_monitoring, diagnostic,
//                                             bundle_id, production_id});
//   desktop->register_commands(table);                 // the window + desktop commands
//   startup step 0:  desktop->surfaces.create_main_window(api_base)
//   steps 1-5:       desktop->surfaces.prewarm(Surface::Cockpit / MiniCockpit / Halo / Ghost /
//                    Assistant, api_base)
//   step 6:          desktop::create_tray(desktop->services)
//   step 7:          desktop::register_global_shortcuts(desktop->services)
//   reopen/sentinel: desktop->surfaces.create_main_window(...) and
//                    desktop->surfaces.emit_cockpit_surface_sync_state()
#include <functional>
#include <memory>
#include <string>

#include "commands/command_table.hpp"
#include "core/managed_state.hpp"
#include "desktop/desktop_services.hpp"
#include "prefs/context.hpp"
#include "surfaces/prefs_store.hpp"

namespace tarn::desktop {

struct AssemblyInputs {
  platform::Platform* platform = nullptr;
  prefs::PrefsContext prefs;
  core::ApiBaseState* api_base = nullptr;
  core::BackgroundMonitoringState* background = nullptr;
  std::function<std::string()> local_token;           // LOCAL_AUTH_TOKEN.get()
  std::function<void(const std::string&)> diagnostic;  // append_launch_diagnostic
  std::string bundle_identifier;
  std::string production_identifier;
  bool isolated_run = false;  // a run-time isolated copy of this build (TARN_ISOLATED_IDENTITY)
};

struct DesktopAssembly {
  explicit DesktopAssembly(AssemblyInputs in);
  DesktopAssembly(const DesktopAssembly&) = delete;
  DesktopAssembly& operator=(const DesktopAssembly&) = delete;

  AssemblyInputs inputs;
  surfaces::PrefsSurfaceStore prefs_store;
  surfaces::Surfaces surfaces;
  DesktopServices services;

  void register_commands(commands::CommandTable& table);
};

std::unique_ptr<DesktopAssembly> assemble_desktop(AssemblyInputs inputs);

}  // namespace tarn::desktop
