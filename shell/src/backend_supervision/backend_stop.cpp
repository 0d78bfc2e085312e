/*
 * Stops a child's whole process group in two steps, so that the shared slot is freed at once and
 * the waiting can follow. take_backend_child_and_signal empties the slot, sends SIGTERM and
 * registers the pid; finish_stop_backend_process then escalates until the group is gone. A pid in
 * the registry means that its stop is still open: drain_cleanups kills what outlasts the grace
 * time and strikes it off, and the finisher returns once its pid is missing.
 */
#include "backend_supervision/backend_stop.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace tarn::backend_supervision {
namespace {

using Clock = std::chrono::steady_clock;

bool contains(const std::vector<int32_t>& pids, int32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

void remove_all(std::vector<int32_t>& pids, int32_t pid) {
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}

bool group_gone(int32_t pid) { return ::kill(-pid, 0) != 0 && errno == ESRCH; }

}  // namespace

// Registering while the slot is still locked leaves no moment at which another thread finds the
// child in neither place, and it keeps the lock order.
std::optional<TakenChild> take_backend_child_and_signal(BackendState& state, CleanupRegistry& registry) {
  auto slot = state.lock();
  if (!*slot) return std::nullopt;
  TakenChild taken;
  taken.child = std::move(*slot);
  taken.pid = static_cast<int32_t>(taken.child->pid());
  if (taken.pid >= 2) taken.signalled = ::kill(-taken.pid, SIGTERM) == 0;
  startup_sequence::cleanup_register(registry, taken.pid);
  return taken;
}

void finish_stop_backend_process(TakenChild taken, CleanupRegistry& registry, const StopTimings& timings) {
  const auto deadline = Clock::now() + timings.kill_after;
  std::optional<Clock::time_point> kill_deadline;
  bool first_pass = true;
  for (;;) {
    {
      auto pids = registry.lock();
      if (!contains(*pids, taken.pid)) {
        (void)taken.child->try_wait();
        return;
      }
      if (first_pass && !taken.signalled) ::kill(taken.pid, SIGKILL);
      first_pass = false;

      // Reaping comes before the group test because an unreaped leader keeps its group in
      // existence. By default SIGKILL follows at about 3 seconds and the stop is abandoned at
      // about 4.
      auto status = taken.child->try_wait();
      bool running = status.ok() && !status->has_value();
      if (!running && (taken.pid < 2 || group_gone(taken.pid))) {
        remove_all(*pids, taken.pid);
        return;
      }
      const auto now = Clock::now();
      if (now >= deadline && !kill_deadline) {
        if (taken.pid >= 2) ::kill(-taken.pid, SIGKILL);
        kill_deadline = now + timings.abandon_after;
      }
      if (kill_deadline && now >= *kill_deadline) {
        (void)taken.child->try_wait();
        remove_all(*pids, taken.pid);
        return;
      }
    }
    std::this_thread::sleep_for(timings.poll);
  }
}

}  // namespace tarn::backend_supervision

namespace tarn::startup_sequence {

using backend_supervision::CleanupRegistry;

void cleanup_register(CleanupRegistry& registry, int32_t pid) {
  registry.lock()->push_back(pid);
}

int drain_cleanups(CleanupRegistry& registry, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<int32_t> copy;
  for (;;) {
    copy = *registry.lock();
    if (copy.empty()) return 0;
    if (Clock::now() - start >= grace) break;
    std::this_thread::sleep_for(poll);
  }

  auto gone = [](int32_t pid) { return ::kill(-pid, 0) != 0 && errno == ESRCH; };
  int forced = 0;
  for (int32_t pid : copy) {
    bool wait_for_it = false;
    {
      auto pids = registry.lock();
      // Checked again under the lock, since the stop may have ended after the copy was made.
      if (std::find(pids->begin(), pids->end(), pid) != pids->end() && pid >= 2 &&
          !gone(pid)) {
        ::kill(-pid, SIGKILL);
        ++forced;
        wait_for_it = true;
      }
    }
    if (wait_for_it) {
      const auto until = Clock::now() + std::chrono::seconds(1);
      for (;;) {
        {
          // The lock is released between looks so that the finishing thread can reap the leader;
          // until then the group still seems present.
          auto pids = registry.lock();
          bool listed = std::find(pids->begin(), pids->end(), pid) != pids->end();
          if (!listed || pid < 2 || gone(pid) || Clock::now() >= until) break;
        }
        std::this_thread::sleep_for(poll);
      }
    }
    auto pids = registry.lock();
    pids->erase(std::remove(pids->begin(), pids->end(), pid), pids->end());
  }
  return forced;
}

}  // namespace tarn::startup_sequence
