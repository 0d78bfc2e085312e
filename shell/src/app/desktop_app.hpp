#pragma once
// The process entry and the composition of every module: the single-instance guard first, then
// the platform, the managed state records, the command table, the setup hook and the run-loop
// callback, and the run loop for the rest of the process.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assets/asset_table.hpp"
#include "base/result.hpp"
#include "core/unique_fd.hpp"
#include "platform/platform.hpp"

namespace tarn::app {

struct AppOptions {
  std::string identifier;             // this build's bundle identifier
  std::string production_identifier;  // the production bundle identifier
  std::optional<std::string> resource_dir;  // default: by resource_dir_for
  assets::AssetTable assets;                // the embedded pages
  // The startup failure alert; empty: the host's native dialog.
  std::function<void(const std::string& message)> failure_dialog;
  // The program ends the process as soon as the run loop returns: the startup worker (which may
  // still be showing an alert) and the sentinel listener end with it. Tests that run the
  // application inside their own process leave this off; it then joins both threads.
  bool end_process_after_loop = false;
  // Started with TARN_ISOLATED_IDENTITY: `identifier` is the isolated one derived from the build's.
  bool isolated_run = false;
  // How the display server was chosen (a Wayland session), for the launch log; empty: nothing to say.
  std::string display_note;
  bool wayland_session = false;  // the session is Wayland (the windows may run on XWayland)
};

using PlatformFactory = std::function<Result<std::unique_ptr<platform::Platform>>()>;

// Returns the exit status: 0 for a second instance (after handing over the focus request),
// otherwise the run loop's (or ends the process with it, see end_process_after_loop).
int desktop_main(const AppOptions& options, const PlatformFactory& make_platform);

// The same after the guard: `sentinel` is the bound single-instance guard socket.
int run_first_instance(const AppOptions& options, core::UniqueFd sentinel, const PlatformFactory& make_platform);

}  // namespace tarn::app
