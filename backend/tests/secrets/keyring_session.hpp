#pragma once
// One private session bus with an unlocked gnome-keyring for a whole test suite; the user's own
// session and keyring are never touched.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/secret_store.hpp"

extern char** environ;

namespace tarn::backend {

inline bool program_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  for (std::size_t b = 0; b <= p.size();) {
    std::size_t e = p.find(':', b);
    if (e == std::string::npos) e = p.size();
    if (::access((p.substr(b, e - b) + "/" + program).c_str(), X_OK) == 0) return true;
    b = e + 1;
  }
  return false;
}

inline pid_t spawn_daemon(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

class KeyringSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!program_on_path("dbus-daemon") || !program_on_path("gnome-keyring-daemon")) return;
    home_ = std::filesystem::temp_directory_path() / ("tarn-keyring-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    bus_ = spawn_daemon({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, -1, out[1]);
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);  // the child must not hold the write end, or stdin never ends
    keyring_ = spawn_daemon({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "test-password", 13), 13);
    ::close(in[1]);
    // Wait until the keyring answers (generous: a loaded machine starts daemons slowly). The
    // bus would start a keyring of its own for a call that comes too early, one without the
    // unlocked login keyring, so nothing calls before this one has its control socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(home_ / "run" / "keyring" / "control") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto store = make_secret_service_store("tarn-test-probe");
    while (std::chrono::steady_clock::now() < deadline) {
      if (store->state().available && store->put("probe", "x")) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ready_) std::fprintf(stderr, "keyring not ready: %s\n", store->state().detail.c_str());
  }
  static void TearDownTestSuite() {
    for (pid_t p : {keyring_, bus_})
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed (tools/packages.txt)";
  }

  // What a backend started by the test needs to reach this keyring.
  static std::map<std::string, std::string> session_env() {
    return {{"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"HOME", home_.string()}};
  }

  static inline pid_t bus_ = -1, keyring_ = -1;
  static inline std::filesystem::path home_;
  static inline bool ready_ = false;
};


}  // namespace tarn::backend
