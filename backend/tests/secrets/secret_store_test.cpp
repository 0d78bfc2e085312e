// The desktop Secret Service through libsecret, on a private D-Bus session with its own
// gnome-keyring, and the refusal when a session has none.
#include "secrets/secret_store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace tarn::backend {
namespace {

namespace fs = std::filesystem;

bool on_path(const std::string& program) {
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

pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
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

// One private session bus with an unlocked keyring for the whole suite; the user's own
// session and keyring are never touched.
class KeyringSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) return;
    home_ = fs::temp_directory_path() / ("tarn-keyring-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, -1, out[1]);
    ::close(out[1]);
    std::string address;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address.push_back(c);
    ::close(out[0]);
    ASSERT_FALSE(address.empty());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);  // the child must not hold the write end, or stdin never ends
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1);
    ::close(in[0]);
    ASSERT_EQ(::write(in[1], "test-password", 13), 13);
    ::close(in[1]);
    // Wait until the keyring answers (generous: a loaded machine starts daemons slowly). The
    // bus would start a keyring of its own for a call that comes too early, one without the
    // unlocked login keyring, so nothing calls before this one has its control socket.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(home_ / "run" / "keyring" / "control") && std::chrono::steady_clock::now() < deadline)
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
    if (!home_.empty()) fs::remove_all(home_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "dbus-daemon and gnome-keyring-daemon are needed (tools/packages.txt)";
  }

  static inline pid_t bus_ = -1, keyring_ = -1;
  static inline fs::path home_;
  static inline bool ready_ = false;
};

TEST_F(KeyringSession, SavesReadsAndClearsPerServiceName) {
  auto a = make_secret_service_store("tarn-test-aaaa.notifications");
  auto b = make_secret_service_store("tarn-test-bbbb.notifications");
  ASSERT_TRUE(a->state().available) << a->state().detail;
  ASSERT_TRUE(a->put("notifications/telegram_bot_token", "123:secret-A"));
  ASSERT_TRUE(b->put("notifications/telegram_bot_token", "123:secret-B"));
  EXPECT_EQ(a->get("notifications/telegram_bot_token"), "123:secret-A");
  EXPECT_EQ(b->get("notifications/telegram_bot_token"), "123:secret-B");
  ASSERT_TRUE(a->put("notifications/telegram_bot_token", "123:replaced"));
  EXPECT_EQ(a->get("notifications/telegram_bot_token"), "123:replaced");
  ASSERT_TRUE(a->erase("notifications/telegram_bot_token"));
  EXPECT_EQ(a->get("notifications/telegram_bot_token"), std::nullopt);
  EXPECT_EQ(b->get("notifications/telegram_bot_token"), "123:secret-B");  // isolated identities stay apart
  EXPECT_TRUE(a->erase("never-saved"));  // clearing nothing is not an error
}

TEST(SecretStoreWithoutService, RefusesClearlyAndStoresNothing) {
  const fs::path empty = fs::temp_directory_path() / ("tarn-nobus-" + std::to_string(::getpid()));
  fs::create_directories(empty);
  const std::string saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  const std::string saved_run = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", empty.c_str(), 1);
  auto store = make_secret_service_store("tarn-test-none.notifications");
  const StoreState st = store->state();
  EXPECT_FALSE(st.available);
  EXPECT_NE(st.detail.find("No Secret Service"), std::string::npos);
  auto put = store->put("k", "value");
  EXPECT_FALSE(put);
  EXPECT_NE(put.error().find("cannot be saved"), std::string::npos);
  EXPECT_EQ(store->get("k"), std::nullopt);
  if (!saved_bus.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (!saved_run.empty()) ::setenv("XDG_RUNTIME_DIR", saved_run.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(empty);
}

TEST(SecretNames, ServiceNameAndFingerprint) {
  EXPECT_EQ(secret_service_name([](const char*) -> const char* { return nullptr; }), "tarn-monitor.notifications");
  EXPECT_EQ(secret_service_name([](const char*) -> const char* { return "tarn-test-0123456789abcdef.notifications"; }),
            "tarn-test-0123456789abcdef.notifications");
  const std::string f = secret_fingerprint("telegram_bot_token", "123:abc");
  EXPECT_EQ(f.size(), 12u);
  EXPECT_EQ(f, secret_fingerprint("telegram_bot_token", "123:abc"));
  EXPECT_NE(f, secret_fingerprint("telegram_bot_token", "123:abd"));
  EXPECT_NE(f, secret_fingerprint("pushover_app_token", "123:abc"));
  EXPECT_EQ(f.find("abc"), std::string::npos);
}

}  // namespace
}  // namespace tarn::backend
