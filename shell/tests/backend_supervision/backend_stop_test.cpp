#include "backend_supervision/backend_stop.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "launch_fixture.hpp"

namespace tarn::backend_supervision {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::group_gone;
using testing::LaunchFixture;
using testing::place_fixture;

// Starts the fixture with `mode` as a supervised child and waits until it serves /health.
pid_t start_fixture(LaunchFixture& f, const std::string& mode) {
  place_fixture(f.tmp, "X/tarn-backend", mode);
  auto launched = launch_backend(f.ctx);
  if (!launched) ADD_FAILURE() << display_text(launched.error());
  return launched ? static_cast<pid_t>(launched->pid) : 0;
}

TEST(BackendStop, CooperativeBackendStopsAtOnceAndLeavesTheRegistry) {
  LaunchFixture f;
  pid_t pid = start_fixture(f, "healthy");
  ASSERT_GT(pid, 1);
  auto taken = take_backend_child_and_signal(f.state, f.cleanups);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->signalled);
  EXPECT_EQ(taken->pid, pid);
  EXPECT_EQ(*f.cleanups.lock(), std::vector<int32_t>{pid});
  EXPECT_FALSE(*f.state.lock());

  StopTimings slow;  // the production limits: a cooperative backend never reaches them
  auto start = Clock::now();
  finish_stop_backend_process(std::move(*taken), f.cleanups, slow);
  EXPECT_LT(Clock::now() - start, 3s) << "a backend that exits on SIGTERM must not wait for SIGKILL";
  EXPECT_TRUE(group_gone(pid));
  EXPECT_TRUE(f.cleanups.lock()->empty());
}

TEST(BackendStop, TrappedTermAndSurvivingGroupMembersAreKilledWithTheGroup) {
  for (const char* mode : {"trap-term", "group-child"}) {
    SCOPED_TRACE(mode);
    LaunchFixture f;
    pid_t pid = start_fixture(f, mode);
    ASSERT_GT(pid, 1);
    auto taken = take_backend_child_and_signal(f.state, f.cleanups);
    ASSERT_TRUE(taken);
    auto start = Clock::now();
    finish_stop_backend_process(std::move(*taken), f.cleanups, f.ctx.stop);
    EXPECT_GE(Clock::now() - start, f.ctx.stop.kill_after) << "SIGKILL comes only after the grace period";
    EXPECT_TRUE(testing::wait_until([&] { return group_gone(pid); }, 10s));
    EXPECT_TRUE(f.cleanups.lock()->empty());
  }
}

TEST(BackendStop, NothingToTakeSignalsAndRegistersNothing) {
  BackendState state;
  CleanupRegistry registry;
  EXPECT_FALSE(take_backend_child_and_signal(state, registry));
  EXPECT_TRUE(registry.lock()->empty());
}

TEST(BackendStop, FinishReturnsWhenAnotherThreadForcedTheStop) {
  LaunchFixture f;
  pid_t pid = start_fixture(f, "trap-term");
  ASSERT_GT(pid, 1);
  auto taken = take_backend_child_and_signal(f.state, f.cleanups);
  ASSERT_TRUE(taken);
  StopTimings slow;
  std::thread stopper([&] { finish_stop_backend_process(std::move(*taken), f.cleanups, slow); });
  auto start = Clock::now();
  int forced = startup_sequence::drain_cleanups(f.cleanups, 100ms, 25ms);
  stopper.join();
  EXPECT_EQ(forced, 1);
  EXPECT_LT(Clock::now() - start, 3s) << "the drain must end the stopper's wait before its own SIGKILL";
  EXPECT_TRUE(testing::wait_until([&] { return group_gone(pid); }, 10s));
  EXPECT_TRUE(f.cleanups.lock()->empty());
}

TEST(BackendStop, DrainOfAnEmptyRegistryReturnsAtOnce) {
  CleanupRegistry registry;
  auto start = Clock::now();
  EXPECT_EQ(startup_sequence::drain_cleanups(registry, 2s, 25ms), 0);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(BackendStop, DrainDropsGroupsThatAreAlreadyGone) {
  CleanupRegistry registry;
  startup_sequence::cleanup_register(registry, 999999);
  startup_sequence::cleanup_register(registry, 999999);
  startup_sequence::cleanup_register(registry, 1);
  EXPECT_EQ(startup_sequence::drain_cleanups(registry, 0ms, 1ms), 0);
  EXPECT_TRUE(registry.lock()->empty());
}

}  // namespace
}  // namespace tarn::backend_supervision
