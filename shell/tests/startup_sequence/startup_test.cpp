#include "startup_sequence/startup.hpp"

#include <gtest/gtest.h>

#include "launch_fixture.hpp"
#include "platform/fake/fake_platform.hpp"

namespace tarn::startup_sequence {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakePlatform;
using testing::LaunchFixture;
using testing::place_fixture;

// The sequence on the fake platform, with the real launcher over the fixture backend and
// recorders for the window, tray and shortcut steps.
class StartupTest : public ::testing::Test {
 protected:
  StartupTest() {
    s.platform = fake.get();
    s.reset_diagnostics = [this] { launch.ctx.diagnostic("(reset)"); };
    s.diagnostic = launch.ctx.diagnostic;
    s.write_stderr = [this](const std::string& text) {
      std::lock_guard lock(launch.mutex);
      stderr_text += text;
    };
    s.shutting_down = &launch.shutting_down;
    s.api_base = &api_base;
    s.instance_listener = &listener_state;
    s.launch_backend = [this] { return backend_supervision::launch_backend(launch.ctx); };
    s.stop_backend = [this] { launch.stop_child(); };
    s.create_main_window = [this](const std::string& base) -> Result<void> {
      EXPECT_TRUE(fake->is_ui_thread());
      main_window_base = base;
      if (main_window_error) return fail(*main_window_error);
      return create("main", true);
    };
    s.prewarm = [this](StartupStep step, const std::string&) -> Result<void> {
      EXPECT_TRUE(fake->is_ui_thread());
      if (step == failing_prewarm) return fail("no GL context");
      return create(std::string(prewarm_label(step)), false);
    };
    s.create_tray = [this] { launch.ctx.diagnostic("(tray)"); };
    s.register_global_shortcuts = [this] { launch.ctx.diagnostic("(shortcuts)"); };
    s.spawn_instance_listener = [this](core::UniqueFd fd) -> Result<void> {
      listener_fd = fd.get();
      fake->request_exit(0);
      return {};
    };
    s.show_failure_dialog = [this](const std::string& message) { dialogs.push_back(message); };
    s.companion_pause = 20ms;
    listener_state.listener.lock()->emplace(::dup(0));
  }

  Result<void> create(const std::string& label, bool visible) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.visible = visible;
    auto made = fake->create_window(spec);
    if (!made) return fail(made.error());
    return {};
  }

  int run() {
    StartupWorker worker;
    int status = fake->run([&] { return worker.setup(s); });
    worker.join();
    return status;
  }

  // The log without the setup hook's last line, whose place among the worker's first lines
  // depends on thread timing.
  std::vector<std::string> worker_ordered_log() {
    std::vector<std::string> lines;
    for (const auto& line : launch.log()) {
      if (line != "Desktop shell setup returned; backend launch continues off the UI thread.") lines.push_back(line);
    }
    return lines;
  }

  LaunchFixture launch;
  std::unique_ptr<FakePlatform> fake = std::make_unique<FakePlatform>();
  core::ApiBaseState api_base;
  core::InstanceListenerState listener_state;
  StartupServices s;
  std::optional<std::string> main_window_error;
  std::optional<StartupStep> failing_prewarm;
  std::string main_window_base;
  std::string stderr_text;
  std::vector<std::string> dialogs;
  int listener_fd = -1;
};

TEST_F(StartupTest, CompletesInOrderAndStartsTheListenerLast) {
  std::string exe = place_fixture(launch.tmp, "X/tarn-backend", "healthy");
  EXPECT_EQ(run(), 0);
  auto base = core::stored_api_base(api_base);
  ASSERT_TRUE(base) << base.error();
  const std::string port = base->substr(std::string("http://127.0.0.1:").size());
  auto log = worker_ordered_log();
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[4].rfind("Backend spawned (pid ", 0), 0u) << log[4];
  log[4] = "(spawned)";
  EXPECT_EQ(log, (std::vector<std::string>{
                     "(reset)",
                     "Desktop shell setup started.",
                     "Resolved packaged backend sidecar (OneFile): " + exe,
                     "isolated identity dev.tarnmonitor.test-isolated selected ephemeral backend port " + port,
                     "(spawned)",
                     "Backend reported healthy on port " + port + ".",
                     "Detached cockpit window prewarmed.",
                     "Mini cockpit window prewarmed.",
                     "HALO window prewarmed.",
                     "Ghost window prewarmed.",
                     "Detached assistant window prewarmed.",
                     "(tray)",
                     "(shortcuts)",
                     "Main window ready with API base http://127.0.0.1:" + port + ".",
                     "Desktop shell startup completed.",
                     "Single-instance sentinel listening on loopback.",
                 }));
  EXPECT_EQ(launch.count("Desktop shell setup returned; backend launch continues off the UI thread."), 1u);
  EXPECT_EQ(main_window_base, *base);
  EXPECT_EQ(fake->created_labels(),
            (std::vector<std::string>{"main", "cockpit", "cockpit-mini", "halo", "ghost", "assistant"}));
  EXPECT_TRUE(fake->window("main")->visible());
  EXPECT_FALSE(fake->window("halo")->visible());
  EXPECT_GE(listener_fd, 0);
  EXPECT_FALSE(listener_state.listener.lock()->has_value()) << "the listener is taken out of its record";
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(StartupTest, CompanionFailuresAreLoggedAndStartupGoesOn) {
  place_fixture(launch.tmp, "X/tarn-backend", "healthy");
  failing_prewarm = StartupStep::PrewarmHalo;
  fake->set_run_event_handler([this](const platform::RunEvent& e) {
    if (e.kind == platform::RunEventKind::Ready) (void)create("ghost", true);  // opened early by a page
  });
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(launch.count("HALO window prewarm failed; continuing with on-demand open: no GL context"), 1u);
  EXPECT_EQ(stderr_text, "[tarn-desktop] halo window prewarm failed: no GL context\n");
  EXPECT_EQ(launch.count("Ghost window prewarmed."), 1u);
  EXPECT_EQ(launch.count("Desktop shell startup completed."), 1u);
  EXPECT_EQ(fake->created_labels(),
            (std::vector<std::string>{"ghost", "main", "cockpit", "cockpit-mini", "assistant"}));
}

TEST_F(StartupTest, FailuresShowTheAlertOnceStopTheBackendAndExitWithOne) {
  struct Case {
    const char* name;
    std::string mode;  // empty: no backend at all
    std::optional<std::string> main_error;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"no backend", "", std::nullopt, "Packaged backend sidecar not found. Checked: "},
      {"main window", "healthy", "  webview refused\n", "  webview refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launch.diagnostics.clear();
    stderr_text.clear();
    dialogs.clear();
    fake = std::make_unique<FakePlatform>();
    s.platform = fake.get();
    listener_state.listener.lock()->emplace(::dup(0));
    if (!c.mode.empty()) place_fixture(launch.tmp, "X/tarn-backend", c.mode);
    main_window_error = c.main_error;
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(dialogs.size(), 1u);
    const std::string message = dialogs.front();
    EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
    auto log = worker_ordered_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Desktop startup failed: " + message);
    EXPECT_NE(stderr_text.find("[tarn-desktop] startup failed: " + message + "\n"), std::string::npos);
    EXPECT_FALSE(*launch.state.lock()) << "the backend is stopped before the alert";
    EXPECT_EQ(fake->exit_requests(), std::vector<int>{1});
    if (c.main_error) {
      EXPECT_EQ(launch.count("Main window creation failed: " + *c.main_error), 1u);
    }
    std::filesystem::remove(launch.tmp / "X/tarn-backend");
  }
}

TEST_F(StartupTest, QuitDuringTheHealthWaitEndsQuietly) {
  place_fixture(launch.tmp, "X/tarn-backend", "never-healthy");
  std::thread quitter([this] {
    testing::wait_until([this] { return launch.count("Backend spawned") == 1; });
    (void)fake->post([this] {
      launch.shutting_down = true;
      launch.stop_child();
    });
    testing::wait_until([this] { return launch.count("Desktop startup cancelled: Tarn is quitting.") == 1; });
    fake->request_exit(0);
  });
  EXPECT_EQ(run(), 0);
  quitter.join();
  EXPECT_EQ(launch.log().back(), "Desktop startup cancelled: Tarn is quitting.");
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(launch.count("Backend reported healthy"), 0u);
  EXPECT_TRUE(fake->created_labels().empty());
}

TEST_F(StartupTest, QuitAfterTheMainWindowSkipsTheCompanionSteps) {
  place_fixture(launch.tmp, "X/tarn-backend", "healthy");
  s.create_main_window = [this](const std::string&) -> Result<void> {
    launch.shutting_down = true;  // the user quits while the main window opens
    return create("main", true);
  };
  std::thread stopper([this] {
    testing::wait_until([this] { return launch.count("Desktop startup cancelled: Tarn is quitting.") == 1; });
    fake->request_exit(0);
  });
  EXPECT_EQ(run(), 0);
  stopper.join();
  EXPECT_EQ(launch.log().back(), "Desktop startup cancelled: Tarn is quitting.");
  EXPECT_EQ(fake->created_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(launch.count("Desktop shell startup completed."), 0u);
  EXPECT_EQ(listener_fd, -1) << "the sentinel is not served after a cancelled start";
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(StartupTest, PoisonedApiBaseEndsTheWorkerWithoutSteps) {
  place_fixture(launch.tmp, "X/tarn-backend", "healthy");
  try {
    auto held = api_base.base.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  std::thread stopper([this] {
    testing::wait_until([this] { return stderr_text.find("poisoned") != std::string::npos; });
    fake->request_exit(0);
  });
  EXPECT_EQ(run(), 0);
  stopper.join();
  EXPECT_EQ(stderr_text, "api base state mutex poisoned\n");
  EXPECT_TRUE(fake->created_labels().empty());
  EXPECT_EQ(launch.count("Desktop startup"), 0u);
}

}  // namespace
}  // namespace tarn::startup_sequence

namespace tarn::startup_sequence {
namespace {

TEST(MainThreadWait, HandOffErrorsAreReportedNotHung) {
  platform::fake::FakePlatform fake;
  fake.close_job_queue("event loop has ended");
  Result<int> closed = fail("not run");
  std::thread([&] { closed = run_on_main_thread_wait(fake, [] { return 1; }); }).join();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "main thread is unavailable: event loop has ended");

  platform::fake::FakePlatform dropping;
  Result<int> dropped = fail("not run");
  std::thread waiter([&] { dropped = run_on_main_thread_wait(dropping, [] { return 1; }); });
  ASSERT_TRUE(dropping.wait_for_job(std::chrono::seconds(10)));
  dropping.drop_posted_jobs();
  waiter.join();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "a main-thread startup task was dropped before it finished");
}

}  // namespace
}  // namespace tarn::startup_sequence
