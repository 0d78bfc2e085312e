/*
 * Runs a list of steps on the platform's UI thread while a second thread posts a check about every
 * 20 ms. A check moves through as many steps as it can, then requests exit once the list is done
 * or the deadline has passed. The poller is stopped and joined after the loop returns, because it
 * uses this function's locals by reference.
 */
#include "scenario.hpp"

#include <atomic>
#include <thread>

namespace tarn::gui_testing {

std::string run_scenario(platform::Platform& platform, std::function<void()> setup, std::vector<Step> steps,
                         std::chrono::seconds deadline) {
  std::size_t next = 0;
  bool acted = false;
  bool finished = false;
  std::string missed;
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::atomic<bool> tick_queued{false};
  std::atomic<bool> stop{false};

  auto tick = [&] {
    tick_queued = false;
    if (finished) return;
    while (next < steps.size()) {
      Step& s = steps[next];
      // Remembered across ticks, so a step still waiting on its condition does not act twice.
      if (!acted) {
        acted = true;
        if (s.act) s.act();
      }
      if (s.until && !s.until()) break;
      ++next;
      acted = false;
    }
    if (next == steps.size()) {
      finished = true;
      platform.request_exit(0);
    } else if (std::chrono::steady_clock::now() > end) {
      finished = true;
      missed = steps[next].name;
      platform.request_exit(1);
    }
  };
  // The poller only paces the checks; every check runs on the UI thread.
  std::thread poller([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // At most one tick is queued at a time; a refused post clears the flag so the next round
      // tries again.
      if (!tick_queued.exchange(true) && !platform.post(tick)) tick_queued = false;
    }
  });
  platform.run([&]() -> Result<void> {
    if (setup) setup();
    return {};
  });
  stop = true;
  poller.join();
  // The loop can also end without a tick asking for it; the step then pending is reported.
  if (!finished && missed.empty() && next < steps.size()) missed = steps[next].name;
  return missed;
}

}  // namespace tarn::gui_testing
