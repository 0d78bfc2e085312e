#include "app/desktop_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "alert_mirror/alert_mirror.hpp"
#include "app/resource_dir.hpp"
#include "app/run_loop.hpp"
#include "app/sentinel.hpp"
#include "backend_supervision/backend_launch.hpp"
#include "backend_supervision/supervisor.hpp"
#include "backend_supervision/health.hpp"
#include "commands/command_table.hpp"
#include "core/app_data.hpp"
#include "core/identity.hpp"
#include "core/launch_diagnostics.hpp"
#include "core/managed_state.hpp"
#include "core/process_values.hpp"
#include "desktop/asset_handler.hpp"
#include "desktop/assembly.hpp"
#include "desktop/shortcuts.hpp"
#include "desktop/tray.hpp"
#include "doctor/doctor.hpp"
#include "doctor/doctor_worker.hpp"
#include "local_auth/local_auth.hpp"
#include "prefs/assistant_context.hpp"
#include "prefs/commands.hpp"
#include "provider_limits/commands.hpp"
#include "startup_sequence/failure_dialog.hpp"
#include "startup_sequence/startup.hpp"

namespace tarn::app {
namespace {

using backend_supervision::BackendState;
using startup_sequence::StartupStep;

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<surfaces::Surface> prewarm_surface(StartupStep step) {
  switch (step) {
    case StartupStep::PrewarmDetachedCockpit: return surfaces::Surface::Cockpit;
    case StartupStep::PrewarmMiniCockpit: return surfaces::Surface::MiniCockpit;
    case StartupStep::PrewarmHalo: return surfaces::Surface::Halo;
    case StartupStep::PrewarmGhost: return surfaces::Surface::Ghost;
    case StartupStep::PrewarmDetachedAssistant: return surfaces::Surface::Assistant;
    default: return std::nullopt;
  }
}

// Everything the running application owns; it lives on desktop_main's stack until the loop ends.
struct Application {
  Application(const AppOptions& options, platform::Platform& p, core::UniqueFd sentinel)
      : opts(options), platform(p), where{p.paths().support_dir, options.identifier} {
    states.instance_listener.listener.lock()->emplace(std::move(sentinel));
  }

  void diagnostic(const std::string& message) const { core::append_launch_diagnostic(where, message); }
  Result<std::filesystem::path> data_dir() const { return core::app_data_dir(where); }
  backend_supervision::SidecarDirs dirs() const {
    auto paths = platform.paths();
    std::optional<std::string> exe;
    if (!paths.executable_path.empty()) exe = paths.executable_path;
    return sidecar_dirs(exe, opts.resource_dir);
  }

  void compose() {
    auto log = [this](const std::string& m) { diagnostic(m); };
    auto token = [] { return LOCAL_AUTH_TOKEN.get(); };
    auto resolver = [this] { return data_dir(); };
    prefs::PrefsContext prefs_ctx{resolver, &platform};

    desktop = desktop::assemble_desktop({&platform, prefs_ctx, &states.api_base, &states.background_monitoring,
                                         token, log, opts.identifier, opts.production_identifier,
                                         opts.isolated_run});
    desktop->register_commands(table);
    prefs::register_preference_commands(table, prefs_ctx, states.assistant_context);
    provider_limits::register_provider_limit_commands(
        table, {resolver, [this] { return core::stored_api_base(states.api_base); }, token});
    doctor_worker = std::make_unique<doctor::DoctorWorker>([this](std::stop_token stop) {
      return doctor::default_doctor_inputs([this] { return core::stored_api_base(states.api_base); },
                                           [this] { return backend_supervision::all_packaged_backend_paths(dirs()); },
                                           std::move(stop));
    });
    table.add_deferred("load_runtime_doctor_context", [this](const json::Value&, commands::Completion done) {
      doctor_worker->request(std::move(done));
    });

    platform.set_invoke_handler([this](const platform::Invocation& call, const platform::Reply& later) {
      return table.dispatch(call.command, call.args, [later](Result<json::Value> answer) { later.send(std::move(answer)); });
    });
    platform.set_asset_handler(desktop::make_asset_handler(opts.assets));

    launch.identifier = opts.identifier;
    launch.production_identifier = opts.production_identifier;
    launch.data_dir = [this]() -> Result<std::string> {
      auto dir = data_dir();
      if (!dir) return fail(dir.error());
      return dir->string();
    };
    launch.sidecar_dirs = [this] { return dirs(); };
    launch.local_token = token;
    launch.create_log_file = [](const std::string& dir, const std::string& name) {
      return core::create_log_file(dir, name);
    };
    launch.diagnostic = log;
    launch.stderr_line = [](const std::string& line) { write_stderr(line + "\n"); };
    launch.shutting_down = &core::SHUTTING_DOWN;
    launch.onedir_failed = &core::ONEDIR_SIDECAR_FAILED;
    launch.state = &states.backend;
    launch.cleanups = &core::CLEANUPS_IN_FLIGHT;

    run_loop.platform = &platform;
    run_loop.shutting_down = &core::SHUTTING_DOWN;
    run_loop.backend = &states.backend;
    run_loop.cleanups = &core::CLEANUPS_IN_FLIGHT;
    run_loop.api_base = &states.api_base;
    run_loop.create_main_window = [this](const std::string& base) {
      return desktop->surfaces.create_main_window(base);
    };
    run_loop.emit_cockpit_surface_sync_state = [this] { desktop->surfaces.emit_cockpit_surface_sync_state(); };
    run_loop.diagnostic = log;
    run_loop.startup_cancelled = [this] { startup_sequence::log_startup_cancelled(startup); };
    platform.set_run_event_handler([this](const platform::RunEvent& event) { handle_run_event(run_loop, event); });

    startup.platform = &platform;
    startup.reset_diagnostics = [this] { core::reset_launch_diagnostics(where); };
    startup.diagnostic = log;
    startup.write_stderr = write_stderr;
    startup.shutting_down = &core::SHUTTING_DOWN;
    startup.api_base = &states.api_base;
    startup.instance_listener = &states.instance_listener;
    startup.launch_backend = [this] {
      auto launched = backend_supervision::launch_backend(launch);
      if (launched) backend_port = launched->port;
      return launched;
    };
    startup.supervise_backend = [this] {
      supervise_backend();
      // A login entry written by an older install is brought up to date at each start.
      if (opts.identifier == opts.production_identifier) (void)platform.post([this] { (void)platform.login_item_enabled(); });
    };
    startup.outcome_settled = &startup_settled;
    startup.stop_backend = [this] {
      if (auto taken = backend_supervision::take_backend_child_and_signal(states.backend, core::CLEANUPS_IN_FLIGHT)) {
        backend_supervision::finish_stop_backend_process(std::move(*taken), core::CLEANUPS_IN_FLIGHT);
      }
    };
    startup.create_main_window = [this](const std::string& base) {
      return desktop->surfaces.create_main_window(base);
    };
    startup.prewarm = [this](StartupStep step, const std::string& base) -> Result<void> {
      auto surface = prewarm_surface(step);
      if (!surface) return fail("not a prewarm step");
      return desktop->surfaces.prewarm(*surface, base);
    };
    startup.create_tray = [this] { desktop::create_tray(desktop->services); };
    startup.register_global_shortcuts = [this] { desktop::register_global_shortcuts(desktop->services); };
    startup.spawn_instance_listener = [this](core::UniqueFd fd) -> Result<void> {
      try {
        std::vector<core::UniqueFd> doors;
        doors.push_back(std::move(fd));
        if (tcp_sentinel) doors.push_back(std::move(*tcp_sentinel));
        listener = std::make_unique<InstanceListener>(std::move(doors), [this] { focus_primary_surface(run_loop); });
        listener->start();
      } catch (const std::system_error& error) {
        return fail(error.what());
      }
      return {};
    };
    startup.show_failure_dialog = opts.failure_dialog;
    if (!startup.show_failure_dialog) {
      startup.show_failure_dialog = [this](const std::string& message) {
        startup_sequence::show_failure_dialog(message, toolkit_alert());
      };
    }

    // The backend's own alerts reach the desktop even with the main window hidden and no page
    // polling; the thread waits for the API base like the pages do.
    alert_mirror::MirrorDeps mirror_deps;
    mirror_deps.platform = &platform;
    mirror_deps.api_base = [this] { return core::stored_api_base(states.api_base); };
    mirror_deps.token = token;
    mirror_deps.diagnostic = log;
    mirror = std::make_unique<alert_mirror::AlertMirror>(std::move(mirror_deps));
    mirror->start();
  }

  // The TCP sentinel for peers that knock on the port; the guard socket already decided that this
  // is the only instance, so a port held by some other program is logged and otherwise ignored.
  void bind_tcp_sentinel() {
    const uint16_t port = core::single_instance_port(opts.identifier, opts.production_identifier);
    if (auto bound = bind_sentinel(port)) {
      tcp_sentinel = std::move(*bound);
      return;
    }
    const std::string line = "Single-instance port " + std::to_string(port) +
                             " is held by another program; relaunches still reach this instance through its own socket.";
    diagnostic(line);
    write_stderr("[tarn-desktop] " + line + "\n");
  }

  startup_sequence::ToolkitAlert toolkit_alert() {
    return [this](const std::string& title, const std::string& detail) {
      platform.alert(title, detail, startup_sequence::kFailureTimeoutSeconds);
    };
  }

  void supervise_backend() {
    backend_supervision::SupervisorHooks hooks;
    hooks.diagnostic = [this](const std::string& m) { diagnostic(m); };
    hooks.emit = [this](const std::string& event, const json::Value& payload) {
      (void)platform.post([this, event, payload] { (void)platform.emit(event, payload); });
    };
    hooks.relaunch = [this] {
      launch.restart_port = backend_port;
      return backend_supervision::launch_backend(launch);
    };
    hooks.publish_port = [this](uint16_t port) {
      backend_port = port;
      core::publish_api_base(states.api_base, port);
    };
    hooks.health_answers = [](uint16_t port) { return backend_supervision::backend_health_json(port).has_value(); };
    hooks.alert = [this](const std::string& message) {
      if (opts.failure_dialog) {
        opts.failure_dialog(message);
      } else {
        startup_sequence::show_alert(startup_sequence::kBackendStoppedTitle, message, toolkit_alert());
      }
    };
    try {
      supervisor = std::make_unique<backend_supervision::BackendSupervisor>(states.backend, core::SHUTTING_DOWN,
                                                                          std::move(hooks), backend_port);
      supervisor->start();
    } catch (const std::system_error& error) {
      diagnostic(std::string("Backend supervision could not start: ") + error.what());
    }
  }

  int run() {
    return platform.run([this] {
      auto ready = worker.setup(startup);  // resets the launch log first
      if (!opts.display_note.empty()) diagnostic(opts.display_note);
      if (const std::string wm = platform::window_manager_note(platform.window_manager(), opts.wayland_session); !wm.empty()) {
        diagnostic(wm);
      }
      if (!platform.composited()) {
        diagnostic("No compositor on this display: the companions are drawn opaque and cut to their outline (a "
                   "compositor makes them see-through).");
      }
      bind_tcp_sentinel();
      return ready;
    });
  }

  const AppOptions& opts;
  platform::Platform& platform;
  core::AppDataLocation where;
  core::ManagedStates<BackendState, prefs::AssistantContextState> states;
  commands::CommandTable table;
  std::unique_ptr<desktop::DesktopAssembly> desktop;
  backend_supervision::LaunchContext launch;
  RunLoopServices run_loop;
  startup_sequence::StartupServices startup;
  std::optional<core::UniqueFd> tcp_sentinel;
  uint16_t backend_port = 0;
  std::atomic<bool> startup_settled{false};
  // Declared last so they end first: both threads use the members above.
  std::unique_ptr<InstanceListener> listener;
  std::unique_ptr<backend_supervision::BackendSupervisor> supervisor;
  startup_sequence::StartupWorker worker;
  std::unique_ptr<alert_mirror::AlertMirror> mirror;  // ends before everything it reads
  std::unique_ptr<doctor::DoctorWorker> doctor_worker;  // reads the API base and the sidecar folders
};

}  // namespace

int desktop_main(const AppOptions& options, const PlatformFactory& make_platform) {
  GuardBind guard = bind_instance_guard(options.identifier);
  if (!guard.listener.valid()) return guard_exit_status(guard, options.identifier);
  return run_first_instance(options, std::move(guard.listener), make_platform);
}

int run_first_instance(const AppOptions& options, core::UniqueFd sentinel, const PlatformFactory& make_platform) {
  auto made = make_platform();
  if (!made) {
    write_stderr("error while building Tarn desktop shell: " + made.error() + "\n");
    return 1;
  }
  std::unique_ptr<platform::Platform> platform = std::move(*made);
  auto app = std::make_unique<Application>(options, *platform, std::move(sentinel));
  app->compose();
  int status = app->run();
  if (options.end_process_after_loop) {
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}

}  // namespace tarn::app
