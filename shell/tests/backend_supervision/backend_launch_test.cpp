#include "backend_supervision/backend_launch.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>

#include "backend_supervision/socket_util.hpp"
#include "json/json.hpp"
#include "launch_fixture.hpp"

namespace tarn::backend_supervision {
namespace {

using namespace std::chrono_literals;
using testing::LaunchFixture;
using testing::place_fixture;
using testing::read_file;

json::Value fixture_report(const LaunchFixture& f) {
  auto parsed = json::parse(read_file(f.runtime() + "/fixture-report.json"));
  return parsed ? *parsed : json::Value();
}

std::string spawned_line(uint32_t pid, uint16_t port) {
  return "Backend spawned (pid " + std::to_string(pid) + ", port " + std::to_string(port) +
         "); waiting for /health off the UI thread.";
}

uint16_t free_port() {
  auto listener = listen_loopback(0);
  return listener ? local_port(listener->get()).value() : 0;
}

TEST(BackendLaunch, IsolatedIdentityStartsTheChildWithItsContract) {
  ::setenv("TARN_OPENAI_ADMIN_KEY", "sk-admin-secret", 1);
  ::setenv("TARN_ANTHROPIC_ADMIN_KEY", "sk-ant-admin", 1);
  ::setenv("TARN_INHERITED_SETTING", "kept", 1);
  LaunchFixture f;
  std::string exe = place_fixture(f.tmp, "X/tarn-backend", "healthy");
  const int inheritable = ::dup(0);  // a descriptor some part of the shell left open across exec
  auto launched = launch_backend(f.ctx);
  ::close(inheritable);
  ::unsetenv("TARN_OPENAI_ADMIN_KEY");
  ::unsetenv("TARN_ANTHROPIC_ADMIN_KEY");
  ::unsetenv("TARN_INHERITED_SETTING");
  ASSERT_TRUE(launched) << display_text(launched.error());
  EXPECT_EQ(launched->layout, SidecarLayout::OneFile);
  EXPECT_EQ(launched->runtime_dir, f.runtime());
  const uint16_t port = launched->port;
  const std::string isolated = "isolated identity dev.tarnmonitor.test-isolated selected ephemeral backend port " +
                               std::to_string(port);
  EXPECT_EQ(f.log(), (std::vector<std::string>{"Resolved packaged backend sidecar (OneFile): " + exe, isolated,
                                              spawned_line(launched->pid, port)}));
  EXPECT_EQ(f.stderr_lines, std::vector<std::string>{"[tarn-desktop] " + isolated});

  json::Value report = fixture_report(f);
  const std::string data = f.tmp / "data";
  EXPECT_EQ(report["args"], json::Value::array({"--bind-host", "127.0.0.1", "--bind-port", std::to_string(port),
                                                "--db-path", data + "/tarn.db"}));
  EXPECT_EQ(report["cwd"], f.runtime());
  EXPECT_EQ(report["stdin_is_null"], true);
  EXPECT_EQ(report["pgid"], report["pid"]) << "the backend leads its own process group";
  EXPECT_EQ(report["open_fds"], json::Value::array({0, 1, 2})) << "only the standard streams are inherited";
  json::Value env = report["env"];
  EXPECT_EQ(env["TARN_DESKTOP_MODE"], "1");
  EXPECT_EQ(env["TARN_RUNTIME_DIR"], f.runtime());
  EXPECT_EQ(env["TARN_LOCAL_TOKEN"], std::string(64, 'a'));
  EXPECT_EQ(env["TARN_OWNER_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["TARN_AGENT_INBOX"], data + "/agent-inbox");
  EXPECT_EQ(env["TARN_AGENT_DB"], data + "/agent_activity.db");
  EXPECT_EQ(env["TARN_NOTIFICATION_KEYCHAIN_SERVICE"], keychain_service_name("dev.tarnmonitor.test-isolated"));
  EXPECT_EQ(env["TARN_ISOLATED_TEST_IDENTITY"], "1");
  EXPECT_EQ(env["TARN_INHERITED_SETTING"], "kept");
  EXPECT_FALSE(env.contains("TARN_OPENAI_ADMIN_KEY"));
  EXPECT_FALSE(env.contains("TARN_ANTHROPIC_ADMIN_KEY"));

  EXPECT_EQ(read_file(f.runtime() + "/backend.stdout.log"), "fixture backend stdout healthy\n");
  EXPECT_EQ(read_file(f.runtime() + "/backend.stderr.log"), "fixture backend stderr healthy\n");
}

TEST(BackendLaunch, KeychainServiceNameUsesTheZeroPaddedHash) {
  EXPECT_EQ(keychain_service_name("a"), "tarn-test-af63dc4c8601ec8c.notifications");
  const std::string name = keychain_service_name("x");
  EXPECT_EQ(name.size(), std::string("tarn-test-").size() + 16 + std::string(".notifications").size());
}

TEST(BackendLaunch, OneDirThatExitsFallsBackToTheSingleFileOnce) {
  LaunchFixture f;
  std::string onedir = place_fixture(f.tmp, "R/tarn-backend-onedir/tarn-backend", "exit-at-once");
  std::string onefile = place_fixture(f.tmp, "X/tarn-backend", "healthy");
  auto launched = launch_backend(f.ctx);
  ASSERT_TRUE(launched) << display_text(launched.error());
  EXPECT_EQ(launched->layout, SidecarLayout::OneFile);
  EXPECT_TRUE(f.onedir_failed);
  // The exit is the cause either way; under a full parallel run another test's backend may
  // meanwhile answer on the port the exited one was given, which the message then names too.
  std::string log;
  for (const auto& line : f.log()) log += line + "\n";
  EXPECT_EQ(f.count("Onedir sidecar did not become healthy (Tarn backend exited "), 1u) << log;
  EXPECT_EQ(f.count("Resolved packaged backend sidecar (OneDir): " + onedir), 1u);
  EXPECT_EQ(f.count("Resolved packaged backend sidecar (OneFile): " + onefile), 1u);
  EXPECT_EQ(f.count("Backend spawned"), 2u);
  EXPECT_EQ(read_file(f.runtime() + "/backend.stderr.prev.log"), "fixture backend stderr exit-at-once\n");
}

TEST(BackendLaunch, ThreeFailedAttemptsReturnTheLastMessage) {
  LaunchFixture f;
  place_fixture(f.tmp, "R/tarn-backend", "exit-at-once");
  auto launched = launch_backend(f.ctx);
  ASSERT_FALSE(launched);
  EXPECT_FALSE(is_cancellation(launched.error()));
  EXPECT_EQ(f.count("Backend spawned"), 3u);
  EXPECT_EQ(f.count("Onedir sidecar"), 0u);
  const std::string message = display_text(launched.error());
  EXPECT_EQ(message.rfind("Backend start attempt 3/3 failed: Tarn backend exited before becoming healthy on 127.0.0.1:", 0), 0u)
      << message;
  EXPECT_NE(message.find(" (status: exit status: 3).. See " + f.runtime() + "/backend.stderr.log for backend logs."),
            std::string::npos)
      << message;
  EXPECT_FALSE(*f.state.lock());
  EXPECT_TRUE(f.cleanups.lock()->empty());
}

TEST(BackendLaunch, HealthFailuresNameTheirCause) {
  struct Case {
    const char* mode;
    std::string expected;  // after "Backend start attempt 3/3 failed: "
  };
  const Case cases[] = {
      {"impostor", "Tarn backend exited (exit status: 0) and port 127.0.0.1:{port} is answered by a different "
                   "backend (owner pid Some(1))."},
      {"never-healthy", "Tarn backend did not report healthy on 127.0.0.1:{port} within 1 seconds."},
      {"wrong-owner", "Tarn backend did not report healthy on 127.0.0.1:{port} within 1 seconds."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    LaunchFixture f;
    f.ctx.health_limit = 1s;
    f.ctx.max_attempts = 1;
    place_fixture(f.tmp, "X/tarn-backend", c.mode);
    auto launched = launch_backend(f.ctx);
    ASSERT_FALSE(launched);
    auto lines = f.log();
    ASSERT_FALSE(lines.empty());
    const std::string last = lines.back();
    const std::string port = last.substr(last.find("port ") + 5, last.find(')') - last.find("port ") - 5);
    std::string expected = c.expected;
    expected.replace(expected.find("{port}"), 6, port);
    EXPECT_EQ(display_text(launched.error()),
              "Backend start attempt 1/1 failed: " + expected + ". See " + f.runtime() + "/backend.stderr.log for backend logs.");
  }
}

TEST(BackendLaunch, SpawnFailuresAreRetriedAndFallBackFromOneDir) {
  LaunchFixture f;
  testing::write_file(f.tmp / "R/tarn-backend-onedir/tarn-backend", "not a program", testing::kExecutable);
  auto launched = launch_backend(f.ctx);
  ASSERT_FALSE(launched);
  EXPECT_EQ(display_text(launched.error()),
            "Backend start attempt 3/3 failed: Could not start the backend sidecar: Exec format error.");
  EXPECT_EQ(f.count("Onedir sidecar could not be started (Could not start the backend sidecar: Exec format error); "
                    "the next attempt uses the legacy single-file sidecar if this bundle carries one."),
            1u);
  EXPECT_EQ(f.count("Backend spawned"), 0u);

  place_fixture(f.tmp, "X/tarn-backend", "healthy");
  auto second = launch_backend(f.ctx);
  ASSERT_TRUE(second) << display_text(second.error());
  EXPECT_EQ(second->layout, SidecarLayout::OneFile);
}

TEST(BackendLaunch, ErrorsThatAreNeverRetried) {
  LaunchFixture f;
  auto missing = launch_backend(f.ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(display_text(missing.error()).rfind("Packaged backend sidecar not found. Checked: ", 0), 0u);

  f.ctx.data_dir = []() -> Result<std::string> { return fail("Permission denied"); };
  auto no_data = launch_backend(f.ctx);
  ASSERT_FALSE(no_data);
  EXPECT_EQ(display_text(no_data.error()), "Permission denied");

  f.shutting_down = true;
  auto quitting = launch_backend(f.ctx);
  ASSERT_FALSE(quitting);
  EXPECT_TRUE(is_cancellation(quitting.error()));
  EXPECT_EQ(display_text(quitting.error()), "Tarn is quitting; backend launch abandoned.");
}

TEST(BackendLaunch, QuitDuringTheHealthWaitEndsInTheCancellation) {
  LaunchFixture f;
  place_fixture(f.tmp, "X/tarn-backend", "never-healthy");
  std::thread quitter([&] {
    testing::wait_until([&] { return f.count("Backend spawned") == 1; });
    f.shutting_down = true;
    f.stop_child();
  });
  auto launched = launch_backend(f.ctx);
  quitter.join();
  ASSERT_FALSE(launched);
  EXPECT_TRUE(is_cancellation(launched.error()));
  EXPECT_EQ(f.count("Backend spawned"), 1u);
}

TEST(BackendLaunch, HealthWaitEndsWhenTheChildIsTakenAway) {
  LaunchFixture f;
  std::string exe = place_fixture(f.tmp, "X/tarn-backend", "never-healthy");
  std::filesystem::create_directories(f.tmp / "data");
  const uint16_t port = free_port();
  uint32_t pid = 0;
  auto spawned = startup_sequence::spawn_and_publish(
      f.state, f.shutting_down,
      [&] { return spawn_with_bootstrap(f.ctx, SpawnPlan{exe, f.tmp / "data", f.tmp / "db", port, {}, {}}); }, pid);
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_GT(pid, 1u);
  f.stop_child();  // as the exit path does while the worker polls
  auto healthy = poll_health(f.ctx, port);
  ASSERT_FALSE(healthy);
  EXPECT_EQ(healthy.error(),
            "Tarn backend process was stopped before it became healthy on 127.0.0.1:" + std::to_string(port) + ".");
}

TEST(BackendLaunch, SpawnIsSkippedOnceQuitting) {
  BackendState state;
  std::atomic<bool> quitting{true};
  bool called = false;
  uint32_t pid = 0;
  auto outcome = startup_sequence::spawn_and_publish(
      state, quitting,
      [&]() -> Result<std::unique_ptr<ChildProcess>> {
        called = true;
        return fail("unused");
      },
      pid);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, startup_sequence::SpawnOutcome::Cancelled);
  EXPECT_FALSE(called);
  EXPECT_FALSE(*state.lock());
}

class ProductionLaunch : public ::testing::Test {
 protected:
  ProductionLaunch() : f("dev.tarnmonitor.desktop") { f.ctx.preferred_port = free_port(); }
  LaunchFixture f;
};

TEST_F(ProductionLaunch, TakesThePreferredPortWhenFree) {
  place_fixture(f.tmp, "X/tarn-backend", "healthy");
  auto launched = launch_backend(f.ctx);
  ASSERT_TRUE(launched) << display_text(launched.error());
  EXPECT_EQ(launched->port, f.ctx.preferred_port);
  EXPECT_TRUE(f.stderr_lines.empty());
  EXPECT_FALSE(fixture_report(f)["env"].contains("TARN_ISOLATED_TEST_IDENTITY"));
}

TEST_F(ProductionLaunch, UnrelatedListenerIsReportedAndLeftRunning) {
  auto holder = listen_loopback(f.ctx.preferred_port);
  ASSERT_TRUE(holder) << holder.error();
  place_fixture(f.tmp, "X/tarn-backend", "healthy");
  auto launched = launch_backend(f.ctx);
  ASSERT_TRUE(launched) << display_text(launched.error());
  EXPECT_NE(launched->port, f.ctx.preferred_port);
  const std::string warning = port_conflict_warning(f.ctx.preferred_port, launched->port);
  EXPECT_EQ(f.stderr_lines, std::vector<std::string>{warning});
  const std::string self = testing::own_executable();
  EXPECT_EQ(f.count("Port " + std::to_string(f.ctx.preferred_port) + " is held by pid " + std::to_string(::getpid()) +
                    " (" + self + ", parent " + std::to_string(::getppid()) +
                    "); it is not an orphan of this app's backend, so it was left running."),
            1u);
  EXPECT_EQ(f.count(warning), 1u);
}

TEST_F(ProductionLaunch, OrphanedBackendOfThisBundleIsReclaimed) {
  std::string exe = place_fixture(f.tmp, "X/tarn-backend", "orphan");
  auto started = testing::run_and_wait({exe, "--bind-host", "127.0.0.1", "--bind-port",
                                        std::to_string(f.ctx.preferred_port), "--db-path", f.tmp / "o.db"});
  ASSERT_TRUE(started);
  ASSERT_TRUE(testing::wait_until([&] { return !read_file(exe + ".orphan-pid").empty(); }));
  pid_t orphan = std::stoi(read_file(exe + ".orphan-pid"));
  testing::write_file(exe + ".mode", "healthy\n");
  if (testing::parent_of(orphan) != 1) {
    ::kill(orphan, SIGKILL);
    GTEST_SKIP() << "orphans are not reparented to process 1 on this machine (a subreaper is set)";
  }
  auto launched = launch_backend(f.ctx);
  ASSERT_TRUE(launched) << display_text(launched.error());
  EXPECT_EQ(launched->port, f.ctx.preferred_port);
  EXPECT_EQ(f.count("Reclaimed port " + std::to_string(f.ctx.preferred_port) + ": pid " +
                                 std::to_string(orphan) + " was an orphaned " + exe +
                                 " with no owning desktop (parent 1); stopped=true."),
            1u);
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(orphan, 0) != 0; }));
  EXPECT_TRUE(f.stderr_lines.empty());
}

// As a systemd user session has it: orphans go to a subreaper, not to process 1, and the
// backend's executable was replaced by an upgrade while it ran. Its /health still names the
// shell that started it, and that shell is gone.
TEST_F(ProductionLaunch, AnOrphanWhoseOwnerIsGoneIsReclaimedUnderASubreaper) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t dead_owner = ::fork();
  if (dead_owner == 0) _exit(0);
  ::waitpid(dead_owner, nullptr, 0);
  std::string exe = place_fixture(f.tmp, "X/tarn-backend", "orphan");
  SpawnRequest request;
  request.program = exe;
  request.args = {"--bind-host", "127.0.0.1", "--bind-port", std::to_string(f.ctx.preferred_port), "--db-path", f.tmp / "o.db"};
  request.env_set["TARN_OWNER_PID"] = std::to_string(dead_owner);
  auto child = spawn_child(request);
  ASSERT_TRUE(child);
  ASSERT_TRUE(testing::wait_until([&] { return !read_file(exe + ".orphan-pid").empty(); }));
  const pid_t orphan = std::stoi(read_file(exe + ".orphan-pid"));
  EXPECT_EQ(testing::parent_of(orphan), ::getpid()) << "the subreaper took it";
  // The upgrade: a new file at the same path.
  std::filesystem::remove(exe);
  place_fixture(f.tmp, "X/tarn-backend", "healthy");
  std::thread reaper([orphan] { ::waitpid(orphan, nullptr, 0); });  // what the session's subreaper does

  auto launched = launch_backend(f.ctx);
  reaper.join();
  ASSERT_TRUE(launched) << display_text(launched.error());
  EXPECT_EQ(launched->port, f.ctx.preferred_port);
  EXPECT_EQ(f.count("Reclaimed port " + std::to_string(f.ctx.preferred_port) + ": pid " + std::to_string(orphan) +
                    " was an orphaned " + exe + " whose owning desktop (pid " + std::to_string(dead_owner) +
                    ") is gone; stopped=true."),
            1u)
      << ::testing::PrintToString(f.log());
  EXPECT_TRUE(f.stderr_lines.empty());
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace tarn::backend_supervision
