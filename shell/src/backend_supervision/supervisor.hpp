#pragma once
// Keeps the backend running after startup: a backend that dies is noticed at once (a pidfd
// wakes the supervisor thread), logged, and started again after a bounded back-off; the pages
// hear about it through events, and after too many crashes in a short time the supervisor
// gives up with an alert instead of looping. A backend that is alive but has stopped answering
// /health (it accepts no connection, or hangs) is killed and treated as one that died.
//
// Back-off: 0.5 s, 1 s, 2 s, 4 s, 8 s (the n-th crash inside the window waits the n-th delay);
// the fifth crash within 120 s ends the restarts. A crash older than the window is forgotten,
// so a backend that runs for a while between rare crashes is always restarted promptly.
//
// Events (payloads): "tarn://backend-restarting" {"attempt", "delayMs", "reason"},
// "tarn://backend-restarted" {"apiBase", "pid"}, "tarn://backend-stopped" {"detail"}.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_supervision/backend_launch.hpp"
#include "core/unique_fd.hpp"
#include "json/json.hpp"

namespace tarn::backend_supervision {

inline constexpr const char* kBackendRestartingEvent = "tarn://backend-restarting";
inline constexpr const char* kBackendRestartedEvent = "tarn://backend-restarted";
inline constexpr const char* kBackendStoppedEvent = "tarn://backend-stopped";

struct RestartPolicy {
  std::vector<std::chrono::milliseconds> delays{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                std::chrono::seconds(2), std::chrono::seconds(4),
                                                std::chrono::seconds(8)};
  std::size_t give_up_after = 5;  // crashes inside the window
  std::chrono::seconds window{120};
  // Health checks while the backend runs: after `health_misses` unanswered in a row,
  // `health_every` apart, its process group is killed.
  std::chrono::milliseconds health_every{5000};
  std::size_t health_misses = 3;
};

struct RestartDecision {
  bool restart = false;
  std::size_t attempt = 0;  // 1-based count of crashes inside the window
  std::chrono::milliseconds delay{0};
};

// Records a crash at `now` and says what to do; pure, for the table tests.
RestartDecision decide_restart(std::deque<std::chrono::steady_clock::time_point>& crashes,
                               std::chrono::steady_clock::time_point now, const RestartPolicy& policy);

struct SupervisorHooks {
  std::function<void(const std::string&)> diagnostic;
  // Sends an event to every page (the supervisor calls it from its own thread).
  std::function<void(const std::string& event, const json::Value& payload)> emit;
  // Starts the backend again; the launch context's restart_port is set to the last port.
  std::function<LaunchResult<LaunchedBackend>()> relaunch;
  std::function<void(uint16_t port)> publish_port;      // the new API base
  std::function<void(const std::string& message)> alert;  // when it gives up
  // One /health check of the backend on `port` (backend_health_json); true when it answered.
  // Unset: only the process is watched.
  std::function<bool(uint16_t port)> health_answers;
};

class BackendSupervisor {
 public:
  using Clock = std::chrono::steady_clock;
  BackendSupervisor(BackendState& state, const std::atomic<bool>& shutting_down, SupervisorHooks hooks,
                    uint16_t port, RestartPolicy policy = {});
  ~BackendSupervisor();  // stops and joins the thread
  BackendSupervisor(const BackendSupervisor&) = delete;
  BackendSupervisor& operator=(const BackendSupervisor&) = delete;

  void start();  // throws std::system_error when the thread cannot be made

 private:
  void run();
  // Waits for the current child to end (or kills it once it stops answering /health); false
  // when stopping or the child was taken away.
  bool wait_for_crash(std::string& reason);
  // True once the backend has missed enough health checks in a row; runs one when it is due.
  bool unresponsive(std::size_t& misses, Clock::time_point& next_check);
  bool pause(std::chrono::milliseconds delay);  // false when stopping

  BackendState& state_;
  const std::atomic<bool>& shutting_down_;
  SupervisorHooks hooks_;
  uint16_t port_;
  RestartPolicy policy_;
  std::atomic<bool> stopping_{false};
  core::UniqueFd wake_;
  std::thread thread_;
};

}  // namespace tarn::backend_supervision
