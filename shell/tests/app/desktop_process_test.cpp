// The application as real processes on the in-memory platform: single instance, startup with
// the fixture backend, the failure path and shutdown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

#include "backend_supervision/socket_util.hpp"
#include "core/identity.hpp"
#include "launch_fixture.hpp"

namespace tarn::app {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::wait_until;

const std::string kHarness = TARN_FAKE_DESKTOP;

class DesktopProcess : public ::testing::Test {
 protected:
  // The sentinel ports lie in Linux's ephemeral range, so a passing outbound connection of
  // another program can hold one; such an identifier would start as a second instance.
  DesktopProcess() {
    std::random_device random;
    for (int i = 0; i < 50; ++i) {
      identifier = "dev.tarnmonitor.test-" + std::to_string(random());
      if (backend_supervision::listen_loopback(core::single_instance_port(identifier, "dev.tarnmonitor.desktop"))) break;
    }
  }
  ~DesktopProcess() override {
    for (pid_t pid : started) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t start(const std::string& out_name = "out.txt") {
    std::string out = tmp / out_name;
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::execl(kHarness.c_str(), kHarness.c_str(), "--support", (tmp / "support").c_str(), "--resources",
              (tmp / "R").c_str(), "--identifier", identifier.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    started.push_back(pid);
    return pid;
  }

  // The exit status, or -1 when it did not end within the deadline.
  int wait_exit(pid_t pid, std::chrono::milliseconds deadline = 30s) {
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!ended) return -1;
    std::erase(started, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::string text = read_file(tmp / ("support/" + identifier + "/launcher.log"));
    std::size_t start_at = 0;
    while (start_at < text.size()) {
      std::size_t end = text.find('\n', start_at);
      if (end == std::string::npos) break;
      std::string line = text.substr(start_at, end - start_at);
      auto close = line.find("ms] ");
      lines.push_back(close == std::string::npos ? line : line.substr(close + 4));
      start_at = end + 1;
    }
    return lines;
  }
  long index_of(const std::string& prefix) {
    auto lines = log_lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    }
    return -1;
  }
  bool logged(const std::string& prefix) { return index_of(prefix) >= 0; }

  testing::TempDir tmp;
  std::string identifier;
  std::vector<pid_t> started;
};

TEST_F(DesktopProcess, SecondInstanceHandsOverAndTheFirstFocusesAfterItsStartup) {
  testing::place_fixture(tmp, "R/tarn-backend", "slow-healthy");
  pid_t first = start();
  ASSERT_TRUE(wait_until([&] { return logged("Backend spawned (pid "); })) << read_file(tmp / "out.txt");

  pid_t second = start("second.txt");
  EXPECT_EQ(wait_exit(second, 5s), 0);
  EXPECT_FALSE(logged("Desktop shell startup completed.")) << "the backend was still starting";
  EXPECT_EQ(read_file(tmp / "second.txt"), "");

  ASSERT_TRUE(wait_until([&] { return logged("Primary surface focused via relaunch/reopen signal."); }));
  EXPECT_LT(index_of("Desktop shell startup completed."), index_of("Single-instance sentinel listening on loopback."));
  EXPECT_LT(index_of("Single-instance sentinel listening on loopback."),
            index_of("Primary surface focused via relaunch/reopen signal."));

  const std::string spawned = log_lines()[static_cast<std::size_t>(index_of("Backend spawned (pid "))];
  const pid_t backend = std::stoi(spawned.substr(std::string("Backend spawned (pid ").size()));
  ::kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
  EXPECT_TRUE(wait_until([&] { return testing::group_gone(backend); }, 10s));
}

// Linux hands the sentinel ports out as ephemeral ports, so any program may hold one; that must
// never make a start end silently as though Tarn already ran.
TEST_F(DesktopProcess, ASentinelPortHeldByAnotherProgramDoesNotStopTheStart) {
  testing::place_fixture(tmp, "R/tarn-backend", "healthy");
  auto squatter = backend_supervision::listen_loopback(core::single_instance_port(identifier, "dev.tarnmonitor.desktop"));
  ASSERT_TRUE(squatter) << "the port was free a moment ago";
  pid_t app = start();
  ASSERT_TRUE(wait_until([&] { return logged("Single-instance sentinel listening on loopback."); }))
      << read_file(tmp / "out.txt");
  EXPECT_TRUE(logged("Single-instance port "));
  pid_t second = start("second.txt");
  EXPECT_EQ(wait_exit(second, 5s), 0);
  EXPECT_TRUE(wait_until([&] { return logged("Primary surface focused via relaunch/reopen signal."); }));
  ::kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app), 0);
}

// A backend that dies is started again on the same port, and one that keeps dying is given up
// with one alert while the app stays up.
TEST_F(DesktopProcess, ADeadBackendIsRestartedAndRepeatedCrashesEndInAnAlert) {
  const std::string exe = testing::place_fixture(tmp, "R/tarn-backend", "healthy");
  pid_t app = start();
  ASSERT_TRUE(wait_until([&] { return logged("Single-instance sentinel listening on loopback."); }))
      << read_file(tmp / "out.txt");
  auto backend_pid = [&](const std::string& prefix) {
    const std::string line = log_lines()[static_cast<std::size_t>(index_of(prefix))];
    return static_cast<pid_t>(std::stoi(line.substr(prefix.size())));
  };
  const pid_t first = backend_pid("Backend spawned (pid ");
  const std::string healthy = log_lines()[static_cast<std::size_t>(index_of("Backend reported healthy on port "))];

  ::kill(first, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return logged("Backend restarted (pid "); }, 30s)) << read_file(tmp / "out.txt");
  EXPECT_TRUE(logged("Backend exited unexpectedly (signal: 9 (SIGKILL)); restart 1 in 500 ms."));
  const pid_t second = backend_pid("Backend restarted (pid ");
  EXPECT_NE(second, first);
  EXPECT_EQ(::kill(second, 0), 0) << "the new backend runs";
  const std::string port = healthy.substr(std::string("Backend reported healthy on port ").size());
  EXPECT_NE(log_lines()[static_cast<std::size_t>(index_of("Backend restarted (pid "))].find("127.0.0.1:" + port.substr(0, port.find_first_not_of("0123456789"))),
            std::string::npos)
      << "the pages keep their API base";

  testing::write_file(exe + ".mode", "exit-at-once\n");
  ::kill(second, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return logged("Backend restarts given up: "); }, 60s)) << read_file(tmp / "out.txt");
  const std::string out = read_file(tmp / "out.txt");
  EXPECT_NE(out.find("alert: The Tarn backend stopped 5 times within 120 seconds"), std::string::npos) << out;
  EXPECT_EQ(out.find("alert:", out.find("alert:") + 1), std::string::npos) << "one alert";
  int status = 0;
  EXPECT_EQ(::waitpid(app, &status, WNOHANG), 0) << "the app stays up";
  ::kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app), 0);
}

// The process ends as soon as its loop does; the line saying why the startup stopped must be
// on disk by then, exactly once.
TEST_F(DesktopProcess, AQuitDuringStartupIsLoggedBeforeTheProcessEnds) {
  testing::place_fixture(tmp, "R/tarn-backend", "slow-healthy");
  pid_t app = start();
  ASSERT_TRUE(wait_until([&] { return logged("Backend spawned (pid "); })) << read_file(tmp / "out.txt");
  ::kill(app, SIGTERM);
  EXPECT_EQ(wait_exit(app), 0);
  auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("Desktop startup cancelled: Tarn is quitting.")), 1)
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(logged("Desktop shell startup completed."));
}

TEST_F(DesktopProcess, StartupLogHoldsTheSequenceInOrder) {
  std::string exe = testing::place_fixture(tmp, "R/tarn-backend", "healthy");
  pid_t app = start();
  ASSERT_TRUE(wait_until([&] { return logged("Single-instance sentinel listening on loopback."); }))
      << read_file(tmp / "out.txt");
  const std::vector<std::string> expected_order = {
      "Desktop shell setup started.",
      "Resolved packaged backend sidecar (OneFile): " + exe,
      "isolated identity " + identifier + " selected ephemeral backend port ",
      "Backend spawned (pid ",
      "Backend reported healthy on port ",
      "Detached cockpit window prewarmed.",
      "Mini cockpit window prewarmed.",
      "HALO window prewarmed.",
      "Ghost window prewarmed.",
      "Detached assistant window prewarmed.",
      "Tray created.",
      "global shortcuts disabled for non-production identity " + identifier,
      "Main window ready with API base http://127.0.0.1:",
      "Desktop shell startup completed.",
      "Single-instance sentinel listening on loopback.",
  };
  long previous = -1;
  for (const auto& line : expected_order) {
    long at = index_of(line);
    EXPECT_GT(at, previous) << line;
    previous = at;
  }
  EXPECT_TRUE(logged("Desktop shell setup returned; backend launch continues off the UI thread."));
  ::kill(app, SIGINT);
  EXPECT_EQ(wait_exit(app), 0);
}

TEST_F(DesktopProcess, FailedStartShowsOneAlertAndExitsWithOne) {
  pid_t app = start();
  EXPECT_EQ(wait_exit(app), 1);
  const std::string out = read_file(tmp / "out.txt");
  EXPECT_EQ(out.rfind("alert: Packaged backend sidecar not found. Checked: ", 0), 0u) << out;
  EXPECT_EQ(out.find("alert:", 1), std::string::npos) << "exactly one alert";
  // The failure is the startup worker's last word. The UI thread's own lines (setup returned,
  // the window manager's note) are written while the worker runs, so they may land on either
  // side of it.
  auto lines = log_lines();
  std::erase_if(lines, [](const std::string& l) {
    return l.starts_with("Desktop shell setup returned;") || l.starts_with("Window manager ");
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("Desktop startup failed: Packaged backend sidecar not found. Checked: ", 0), 0u) << lines.back();
}

}  // namespace
}  // namespace tarn::app
