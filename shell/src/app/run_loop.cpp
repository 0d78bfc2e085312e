#include "app/run_loop.hpp"

#include "platform/ui_wait.hpp"

namespace tarn::app {

void run_shutdown_steps(RunLoopServices& s) {
  s.shutting_down->store(true);
  if (s.startup_cancelled) s.startup_cancelled();
  if (auto taken = backend_supervision::take_backend_child_and_signal(*s.backend, *s.cleanups)) {
    backend_supervision::finish_stop_backend_process(std::move(*taken), *s.cleanups, s.stop);
  }
  (void)startup_sequence::drain_cleanups(*s.cleanups, s.drain_grace, s.drain_poll);
}

void handle_run_event(RunLoopServices& s, const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEventKind::ExitRequested:
    case platform::RunEventKind::Exit:
      run_shutdown_steps(s);
      break;
    case platform::RunEventKind::Reopen:
      if (!event.has_visible_windows) focus_primary_surface(s);
      break;
    case platform::RunEventKind::Ready:
      break;
  }
}

void focus_primary_surface(RunLoopServices& s) {
  auto done = platform::run_on_ui_thread_wait(*s.platform, [&s]() -> Result<void> {
    Result<void> shown;
    auto base = core::stored_api_base(*s.api_base);
    if (!base) {
      shown = fail(base.error());
    } else {
      shown = s.create_main_window(*base);
    }
    if (shown) {
      s.diagnostic("Primary surface focused via relaunch/reopen signal.");
    } else {
      s.diagnostic("Primary surface focus failed: " + shown.error());
    }
    s.emit_cockpit_surface_sync_state();
    return {};
  });
  if (!done) s.diagnostic("Primary surface focus failed: " + done.error());
}

}  // namespace tarn::app
