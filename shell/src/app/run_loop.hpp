#pragma once
// The run-loop callback: stopping the backend's process group at exit, and bringing the main
// window back on a reopen request or a relaunch.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "backend_supervision/backend_stop.hpp"
#include "base/result.hpp"
#include "core/managed_state.hpp"
#include "platform/platform.hpp"

namespace tarn::app {

struct RunLoopServices {
  platform::Platform* platform = nullptr;
  std::atomic<bool>* shutting_down = nullptr;
  backend_supervision::BackendState* backend = nullptr;
  backend_supervision::CleanupRegistry* cleanups = nullptr;
  core::ApiBaseState* api_base = nullptr;
  std::function<Result<void>(const std::string& api_base)> create_main_window;  // UI thread
  std::function<void()> emit_cockpit_surface_sync_state;                      // UI thread
  std::function<void(const std::string&)> diagnostic;
  // Logs the startup's cancellation when the app ends before its startup settled (the process
  // may end before the startup worker could write it).
  std::function<void()> startup_cancelled;
  backend_supervision::StopTimings stop;
  std::chrono::milliseconds drain_grace{2000};
  std::chrono::milliseconds drain_poll{25};
};

// UI thread. Both the exit request and the exit event run the shutdown steps; the second run
// finds nothing left to stop.
void handle_run_event(RunLoopServices& s, const platform::RunEvent& event);
void run_shutdown_steps(RunLoopServices& s);

// Any thread: the window work runs on the UI thread.
void focus_primary_surface(RunLoopServices& s);

}  // namespace tarn::app
