#include "backend_supervision/supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::backend_supervision {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RestartPolicy, BacksOffThenGivesUpAndForgetsOldCrashes) {
  const RestartPolicy policy;
  const Clock::time_point t0{};
  struct Step {
    std::chrono::seconds at;
    bool restart;
    std::size_t attempt;
    std::chrono::milliseconds delay;
  };
  const Step steps[] = {
      {0s, true, 1, 500ms},  {1s, true, 2, 1000ms}, {3s, true, 3, 2000ms},
      {6s, true, 4, 4000ms}, {11s, false, 5, 0ms},  // the fifth crash inside 120 s
  };
  std::deque<Clock::time_point> crashes;
  for (const auto& s : steps) {
    const auto d = decide_restart(crashes, t0 + s.at, policy);
    EXPECT_EQ(d.restart, s.restart) << s.at.count();
    EXPECT_EQ(d.attempt, s.attempt) << s.at.count();
    EXPECT_EQ(d.delay, s.delay) << s.at.count();
  }
  std::deque<Clock::time_point> rare;
  for (int hour = 0; hour < 10; ++hour) {
    const auto d = decide_restart(rare, t0 + std::chrono::hours(hour), policy);
    EXPECT_TRUE(d.restart);
    EXPECT_EQ(d.delay, 500ms) << "a crash an hour after the last one starts the back-off afresh";
  }
}

// A backend that still runs but answers no /health (out of descriptors, or hung) is killed and
// started again like one that died; one that answers is left alone.
TEST(BackendSupervisor, ABackendThatStopsAnsweringHealthIsKilledAndStartedAgain) {
  auto sleeper = [] {
    SpawnRequest req;
    req.program = "/bin/sleep";
    req.args = {"600"};
    auto child = spawn_child(req);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return child ? std::move(*child) : nullptr;
  };
  BackendState state;
  auto first = sleeper();
  ASSERT_TRUE(first);
  const pid_t first_pid = first->pid();
  *state.lock() = std::move(first);

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> answering{true};
  std::atomic<int> checks{0};
  std::vector<std::string> notes;
  pid_t second_pid = -1;
  SupervisorHooks hooks;
  hooks.diagnostic = [&](const std::string& m) {
    std::lock_guard lock(mu);
    notes.push_back(m);
  };
  hooks.emit = [](const std::string&, const json::Value&) {};
  hooks.publish_port = [](uint16_t) {};
  hooks.alert = [](const std::string&) {};
  hooks.health_answers = [&](uint16_t port) {
    EXPECT_EQ(port, 4242);
    ++checks;
    cv.notify_all();
    return answering.load();
  };
  hooks.relaunch = [&]() -> LaunchResult<LaunchedBackend> {
    auto next = sleeper();
    std::lock_guard lock(mu);
    second_pid = next->pid();
    const auto pid = static_cast<uint32_t>(next->pid());
    *state.lock() = std::move(next);
    cv.notify_all();
    return LaunchedBackend{"", pid, 4243};
  };
  RestartPolicy policy;
  policy.delays = {std::chrono::milliseconds(1)};
  policy.health_every = std::chrono::milliseconds(20);
  policy.health_misses = 3;
  std::atomic<bool> shutting_down{false};
  {
    BackendSupervisor supervisor(state, shutting_down, hooks, 4242, policy);
    supervisor.start();
    std::unique_lock lock(mu);
    // Answered checks leave it running.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return checks >= 10; }));
    EXPECT_EQ(second_pid, -1);
    answering = false;
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return second_pid != -1; }))
        << "a backend that answers no /health was left running; " << checks << " checks, notes: "
        << ::testing::PrintToString(notes);
  }
  EXPECT_NE(::kill(first_pid, 0), 0) << "the unresponsive backend still runs";
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                          [](const std::string& n) { return n.find("stopped answering /health") != std::string::npos; }));
  ::kill(second_pid, SIGKILL);
  for (int i = 0; i < 1000; ++i) {  // reaped, so no zombie outlives the test
    auto child = state.lock();
    auto ended = (*child)->try_wait();
    if (!ended || ended->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace
}  // namespace tarn::backend_supervision
