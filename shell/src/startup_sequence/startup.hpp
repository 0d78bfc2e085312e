#pragma once
// From "the framework is ready" to "everything runs": the setup hook on the UI thread, and the
// "tarn-startup" worker that starts the backend, publishes its address and asks the UI thread
// to run the eight window, tray and shortcut steps one at a time.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend_supervision/backend_launch.hpp"
#include "base/result.hpp"
#include "core/managed_state.hpp"
#include "platform/platform.hpp"
#include "platform/ui_wait.hpp"

namespace tarn::startup_sequence {

enum class StartupStep {
  MainWindow = 0,
  PrewarmDetachedCockpit,
  PrewarmMiniCockpit,
  PrewarmHalo,
  PrewarmGhost,
  PrewarmDetachedAssistant,
  Tray,
  GlobalShortcuts,
};
inline constexpr std::array<StartupStep, 8> kStartupSteps = {
    StartupStep::MainWindow,  StartupStep::PrewarmDetachedCockpit, StartupStep::PrewarmMiniCockpit,
    StartupStep::PrewarmHalo, StartupStep::PrewarmGhost,           StartupStep::PrewarmDetachedAssistant,
    StartupStep::Tray,        StartupStep::GlobalShortcuts,
};

// Window label and display name of a prewarm step; empty for the others.
std::string_view prewarm_label(StartupStep step);
std::string_view prewarm_display_name(StartupStep step);

// What the sequence calls; the application wires the real modules, tests wire recorders.
struct StartupServices {
  platform::Platform* platform = nullptr;
  std::function<void()> reset_diagnostics;
  std::function<void(const std::string&)> diagnostic;
  std::function<void(const std::string&)> write_stderr;  // written as given
  std::atomic<bool>* shutting_down = nullptr;
  core::ApiBaseState* api_base = nullptr;
  core::InstanceListenerState* instance_listener = nullptr;  // null: not registered

  std::function<backend_supervision::LaunchResult<backend_supervision::LaunchedBackend>()> launch_backend;
  std::function<void()> stop_backend;  // takes the child (if any) and finishes its stop
  std::function<Result<void>(const std::string& api_base)> create_main_window;
  // Creates the step's window hidden.
  std::function<Result<void>(StartupStep step, const std::string& api_base)> prewarm;
  std::function<void()> create_tray;                // logs its own outcome
  std::function<void()> register_global_shortcuts;  // logs its own outcome
  std::function<Result<void>(core::UniqueFd listener)> spawn_instance_listener;
  std::function<void(const std::string& message)> show_failure_dialog;
  // Set once the sequence's outcome is settled (completed, failed or its cancellation logged);
  // whoever sets it first writes the cancellation line, so it is written once even when the
  // process ends before the worker gets to it (may be null).
  std::atomic<bool>* outcome_settled = nullptr;
  // After a completed startup: keeps the backend running from then on (may be empty).
  std::function<void()> supervise_backend;

  std::chrono::milliseconds companion_pause{500};
};

struct StartupOutcome {
  enum Kind { Completed, Cancelled, Failed, Abandoned } kind = Completed;
  std::string message;  // Failed only
};

// Runs the task on the UI thread and waits for its value without a time limit; the errors are
// "main thread is unavailable: ..." and "a main-thread startup task was dropped before it finished".
template <typename F>
auto run_on_main_thread_wait(platform::Platform& platform, F task) {
  return platform::run_on_ui_thread_wait(platform, std::move(task));
}

// UI thread; always returns success.
Result<void> execute_startup_step(StartupServices& s, const std::string& api_base, StartupStep step);
void prewarm_step_diagnostic(StartupServices& s, std::string_view name, const Result<void>& result);

inline constexpr const char* kStartupCancelled = "Desktop startup cancelled: Tarn is quitting.";
// Writes kStartupCancelled unless the outcome was already settled.
void log_startup_cancelled(StartupServices& s);

StartupOutcome try_desktop_startup(StartupServices& s);
void run_desktop_startup(StartupServices& s);

// Owns the worker thread. The application keeps it for the life of the process; its
// destructor joins, so a test that ends it waits for the worker to finish.
class StartupWorker {
 public:
  StartupWorker() = default;
  StartupWorker(const StartupWorker&) = delete;
  StartupWorker& operator=(const StartupWorker&) = delete;
  ~StartupWorker();

  // The setup hook's body: resets the log, starts the worker, returns at once.
  Result<void> setup(StartupServices& s);
  void join();

 private:
  std::thread thread_;
};

}  // namespace tarn::startup_sequence
