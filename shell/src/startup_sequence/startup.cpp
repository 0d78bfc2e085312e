#include "startup_sequence/startup.hpp"

#include <pthread.h>

#include <cctype>
#include <system_error>

#include "base/text.hpp"

namespace tarn::startup_sequence {
namespace {

bool quitting(const StartupServices& s) { return s.shutting_down->load(); }

StartupOutcome cancelled() { return {StartupOutcome::Cancelled, {}}; }
StartupOutcome failed(std::string message) { return {StartupOutcome::Failed, std::move(message)}; }

// Runs one step on the UI thread and waits for it; the error is the hand-off's.
Result<void> run_step(StartupServices& s, const std::string& api_base, StartupStep step) {
  auto outcome = run_on_main_thread_wait(*s.platform, [&s, api_base, step] {
    return execute_startup_step(s, api_base, step);
  });
  if (!outcome) return fail(outcome.error());
  return *outcome;
}

}  // namespace

std::string_view prewarm_label(StartupStep step) {
  switch (step) {
    case StartupStep::PrewarmDetachedCockpit: return "cockpit";
    case StartupStep::PrewarmMiniCockpit: return "cockpit-mini";
    case StartupStep::PrewarmHalo: return "halo";
    case StartupStep::PrewarmGhost: return "ghost";
    case StartupStep::PrewarmDetachedAssistant: return "assistant";
    default: return "";
  }
}

std::string_view prewarm_display_name(StartupStep step) {
  switch (step) {
    case StartupStep::PrewarmDetachedCockpit: return "Detached cockpit window";
    case StartupStep::PrewarmMiniCockpit: return "Mini cockpit window";
    case StartupStep::PrewarmHalo: return "HALO window";
    case StartupStep::PrewarmGhost: return "Ghost window";
    case StartupStep::PrewarmDetachedAssistant: return "Detached assistant window";
    default: return "";
  }
}

void prewarm_step_diagnostic(StartupServices& s, std::string_view name, const Result<void>& result) {
  const std::string n(name);
  if (result) {
    s.diagnostic(n + " prewarmed.");
    return;
  }
  s.diagnostic(n + " prewarm failed; continuing with on-demand open: " + result.error());
  s.write_stderr("[tarn-desktop] " + text::ascii_lower(name) + " prewarm failed: " + result.error() + "\n");
}

Result<void> execute_startup_step(StartupServices& s, const std::string& api_base, StartupStep step) {
  switch (step) {
    case StartupStep::MainWindow: {
      auto created = s.create_main_window(api_base);
      if (!created && !quitting(s)) s.diagnostic("Main window creation failed: " + created.error());
      return created;
    }
    case StartupStep::Tray:
      s.create_tray();
      return {};
    case StartupStep::GlobalShortcuts:
      s.register_global_shortcuts();
      return {};
    default: {
      Result<void> outcome;
      if (!s.platform->find_window(prewarm_label(step))) outcome = s.prewarm(step, api_base);
      prewarm_step_diagnostic(s, prewarm_display_name(step), outcome);
      return {};
    }
  }
}

StartupOutcome try_desktop_startup(StartupServices& s) {
  auto launched = s.launch_backend();
  if (!launched) {
    if (backend_supervision::is_cancellation(launched.error()) || quitting(s)) return cancelled();
    return failed(backend_supervision::display_text(launched.error()));
  }
  const std::string port = std::to_string(launched->port);
  const std::string api_base = "http://127.0.0.1:" + port;
  s.diagnostic("Backend reported healthy on port " + port + ".");
  {
    auto held = s.api_base->base.lock();
    if (held.poisoned()) {
      s.write_stderr("api base state mutex poisoned\n");
      return {StartupOutcome::Abandoned, {}};
    }
    *held = api_base;
  }
  if (quitting(s)) return cancelled();

  if (auto main = run_step(s, api_base, StartupStep::MainWindow); !main) return failed(main.error());

  for (std::size_t i = 1; i < kStartupSteps.size(); ++i) {
    if (quitting(s)) return cancelled();
    if (i == 1) {
      std::this_thread::sleep_for(s.companion_pause);
      if (quitting(s)) return cancelled();
    }
    if (auto step = run_step(s, api_base, kStartupSteps[i]); !step) return failed(step.error());
  }

  s.diagnostic("Main window ready with API base " + api_base + ".");
  s.diagnostic("Desktop shell startup completed.");
  if (s.outcome_settled != nullptr) s.outcome_settled->store(true);
  if (s.supervise_backend) s.supervise_backend();

  if (s.instance_listener != nullptr) {
    std::optional<core::UniqueFd> listener;
    {
      auto held = s.instance_listener->listener.lock();
      if (held.poisoned()) {
        s.write_stderr(std::string(core::kInstanceListenerPoisoned) + "\n");
        return {StartupOutcome::Abandoned, {}};
      }
      listener = std::move(*held);
      held->reset();
    }
    if (listener) {
      if (auto spawned = s.spawn_instance_listener(std::move(*listener)); !spawned) {
        s.write_stderr("failed to spawn thread: " + spawned.error() + "\n");
        return {StartupOutcome::Abandoned, {}};
      }
      s.diagnostic("Single-instance sentinel listening on loopback.");
    }
  }
  return {StartupOutcome::Completed, {}};
}

void log_startup_cancelled(StartupServices& s) {
  if (s.outcome_settled != nullptr && s.outcome_settled->exchange(true)) return;
  s.diagnostic(kStartupCancelled);
}

void run_desktop_startup(StartupServices& s) {
  StartupOutcome outcome = try_desktop_startup(s);
  switch (outcome.kind) {
    case StartupOutcome::Completed:
    case StartupOutcome::Abandoned:
      if (s.outcome_settled != nullptr) s.outcome_settled->store(true);
      return;
    case StartupOutcome::Cancelled:
      log_startup_cancelled(s);
      return;
    case StartupOutcome::Failed:
      break;
  }
  if (quitting(s)) {
    log_startup_cancelled(s);
    return;
  }
  if (s.outcome_settled != nullptr && s.outcome_settled->exchange(true)) return;  // the exit logged it
  s.diagnostic("Desktop startup failed: " + outcome.message);
  s.write_stderr("[tarn-desktop] startup failed: " + outcome.message + "\n");
  s.stop_backend();
  s.show_failure_dialog(outcome.message);
  s.platform->request_exit(1);
}

StartupWorker::~StartupWorker() { join(); }

void StartupWorker::join() {
  if (thread_.joinable()) thread_.join();
}

Result<void> StartupWorker::setup(StartupServices& s) {
  s.reset_diagnostics();
  s.diagnostic("Desktop shell setup started.");
  try {
    thread_ = std::thread([&s] {
      ::pthread_setname_np(::pthread_self(), "tarn-startup");
      run_desktop_startup(s);
    });
  } catch (const std::system_error& error) {
    s.diagnostic(std::string("Startup worker could not be created: ") + error.what());
    return fail(error.what());
  }
  s.diagnostic("Desktop shell setup returned; backend launch continues off the UI thread.");
  return {};
}

}  // namespace tarn::startup_sequence
