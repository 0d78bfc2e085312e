#include "backend_supervision/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tarn::backend_supervision {
namespace {

using Clock = BackendSupervisor::Clock;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

RestartDecision decide_restart(std::deque<Clock::time_point>& crashes, Clock::time_point now, const RestartPolicy& policy) {
  while (!crashes.empty() && now - crashes.front() > policy.window) crashes.pop_front();
  crashes.push_back(now);
  RestartDecision d;
  d.attempt = crashes.size();
  if (d.attempt >= policy.give_up_after || policy.delays.empty()) return d;
  d.restart = true;
  d.delay = policy.delays[std::min(d.attempt, policy.delays.size()) - 1];
  return d;
}

BackendSupervisor::BackendSupervisor(BackendState& state, const std::atomic<bool>& shutting_down, SupervisorHooks hooks,
                                     uint16_t port, RestartPolicy policy)
    : state_(state), shutting_down_(shutting_down), hooks_(std::move(hooks)), port_(port), policy_(std::move(policy)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
}

BackendSupervisor::~BackendSupervisor() {
  stopping_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void BackendSupervisor::start() { thread_ = std::thread([this] { run(); }); }

bool BackendSupervisor::pause(std::chrono::milliseconds delay) {
  pollfd p{wake_.get(), POLLIN, 0};
  const auto end = Clock::now() + delay;
  while (!stopping_ && !shutting_down_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return true;
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
  }
  return false;
}

bool BackendSupervisor::unresponsive(std::size_t& misses, Clock::time_point& next_check) {
  if (!hooks_.health_answers || Clock::now() < next_check) return false;
  misses = hooks_.health_answers(port_) ? 0 : misses + 1;
  next_check = Clock::now() + policy_.health_every;
  return misses >= policy_.health_misses;
}

bool BackendSupervisor::wait_for_crash(std::string& reason) {
  pid_t pid = -1;
  {
    auto child = state_.lock();
    if (!*child) return false;
    pid = (*child)->pid();
  }
  core::UniqueFd pidfd(open_pidfd(pid));
  std::size_t misses = 0;
  auto next_check = Clock::now() + policy_.health_every;
  std::string hung;  // why it was killed, once it was
  for (;;) {
    if (stopping_ || shutting_down_) return false;
    std::vector<pollfd> watched{{wake_.get(), POLLIN, 0}};
    if (pidfd.valid()) watched.push_back({pidfd.get(), POLLIN, 0});
    // Without a pidfd (an old kernel) the child is asked every 250 ms instead.
    long long timeout = pidfd.valid() ? -1 : 250;
    if (hooks_.health_answers && hung.empty()) {
      const auto due = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next_check - Clock::now()).count());
      timeout = timeout < 0 ? due : std::min(timeout, due);
    }
    (void)::poll(watched.data(), watched.size(), static_cast<int>(timeout));
    if (stopping_ || shutting_down_) return false;
    if (hung.empty() && unresponsive(misses, next_check)) {
      hung = "it stopped answering /health (" + std::to_string(misses) + " checks in a row)";
      hooks_.diagnostic("Backend (pid " + std::to_string(pid) + ") is running but " + hung + "; killing it.");
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    auto child = state_.lock();
    if (!*child || (*child)->pid() != pid) return false;  // taken by a stop: not a crash
    auto status = (*child)->try_wait();
    if (!status) {
      reason = status.error();
    } else if (!status->has_value()) {
      continue;
    } else {
      reason = hung.empty() ? (*status)->text() : hung;
    }
    child->reset();
    return true;
  }
}

void BackendSupervisor::run() {
  std::deque<Clock::time_point> crashes;
  std::string reason;
  while (wait_for_crash(reason)) {
    for (;;) {
      const RestartDecision d = decide_restart(crashes, Clock::now(), policy_);
      if (!d.restart) {
        const std::string detail = "The Tarn backend stopped " + std::to_string(d.attempt) + " times within " +
                                   std::to_string(policy_.window.count()) + " seconds (last: " + reason +
                                   "), so it is not started again. The proxy refuses AI clients until Tarn is restarted. "
                                   "The backend's logs are in the runtime folder (backend.stderr.log).";
        hooks_.diagnostic("Backend restarts given up: " + detail);
        hooks_.emit(kBackendStoppedEvent, json::Value{{"detail", detail}});
        hooks_.alert(detail);
        return;
      }
      hooks_.diagnostic("Backend exited unexpectedly (" + reason + "); restart " + std::to_string(d.attempt) + " in " +
                        std::to_string(d.delay.count()) + " ms.");
      hooks_.emit(kBackendRestartingEvent,
                  json::Value{{"attempt", d.attempt}, {"delayMs", d.delay.count()}, {"reason", reason}});
      if (!pause(d.delay)) return;
      auto launched = hooks_.relaunch();
      if (stopping_ || shutting_down_) return;
      if (launched) {
        port_ = launched->port;
        hooks_.publish_port(port_);
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        hooks_.diagnostic("Backend restarted (pid " + std::to_string(launched->pid) + ", " + base + ").");
        hooks_.emit(kBackendRestartedEvent, json::Value{{"apiBase", base}, {"pid", launched->pid}});
        break;
      }
      if (is_cancellation(launched.error())) return;
      reason = display_text(launched.error());
    }
  }
}

}  // namespace tarn::backend_supervision
