#include "app/run_loop.hpp"

#include <gtest/gtest.h>

#include "launch_fixture.hpp"
#include "platform/fake/fake_platform.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using platform::RunEvent;
using platform::RunEventKind;

class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopTest() {
    s.platform = &fake;
    s.shutting_down = &launch.shutting_down;
    s.backend = &launch.state;
    s.cleanups = &launch.cleanups;
    s.api_base = &api_base;
    s.create_main_window = [this](const std::string& base) -> Result<void> {
      EXPECT_TRUE(fake.is_ui_thread());
      shown.push_back(base);
      return {};
    };
    s.emit_cockpit_surface_sync_state = [this] {
      EXPECT_TRUE(fake.is_ui_thread());
      ++syncs;
    };
    s.diagnostic = launch.ctx.diagnostic;
  }

  testing::LaunchFixture launch;
  platform::fake::FakePlatform fake;
  core::ApiBaseState api_base;
  RunLoopServices s;
  std::vector<std::string> shown;
  int syncs = 0;
};

TEST_F(RunLoopTest, ReopenFocusesOnlyWithoutVisibleWindows) {
  int status = fake.run([&]() -> Result<void> {
    handle_run_event(s, {RunEventKind::Reopen, false});
    core::publish_api_base(api_base, 8123);
    handle_run_event(s, {RunEventKind::Reopen, true});
    handle_run_event(s, {RunEventKind::Ready, false});
    handle_run_event(s, {RunEventKind::Reopen, false});
    fake.request_exit(0);
    return {};
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(launch.log(), (std::vector<std::string>{
                              "Primary surface focus failed: Desktop API base is unavailable.",
                              "Primary surface focused via relaunch/reopen signal.",
                          }));
  EXPECT_EQ(shown, std::vector<std::string>{"http://127.0.0.1:8123"});
  EXPECT_EQ(syncs, 2);
}

TEST_F(RunLoopTest, FocusFromAnotherThreadRunsOnTheUiThread) {
  core::publish_api_base(api_base, 9000);
  s.create_main_window = [this](const std::string&) -> Result<void> {
    EXPECT_TRUE(fake.is_ui_thread());
    return fail("window was destroyed");
  };
  std::thread listener([&] {
    focus_primary_surface(s);
    fake.request_exit(0);
  });
  EXPECT_EQ(fake.run(nullptr), 0);
  listener.join();
  EXPECT_EQ(launch.log(), std::vector<std::string>{"Primary surface focus failed: window was destroyed"});
  EXPECT_EQ(syncs, 1);
}

TEST_F(RunLoopTest, ExitStopsTheBackendGroupAndTheSecondRunFindsNothing) {
  testing::place_fixture(launch.tmp, "X/tarn-backend", "group-child");
  auto launched = backend_supervision::launch_backend(launch.ctx);
  ASSERT_TRUE(launched) << backend_supervision::display_text(launched.error());
  const pid_t pid = static_cast<pid_t>(launched->pid);
  s.stop = launch.ctx.stop;
  fake.set_run_event_handler([this](const RunEvent& event) { handle_run_event(s, event); });
  int status = fake.run([&]() -> Result<void> {
    fake.request_exit(0);
    return {};
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(launch.shutting_down);
  EXPECT_TRUE(testing::wait_until([&] { return testing::group_gone(pid); }, 10s));
  EXPECT_FALSE(*launch.state.lock());
  EXPECT_TRUE(launch.cleanups.lock()->empty());
}

}  // namespace
}  // namespace tarn::app
