// The real application as a user's desktop runs it: its own backend, the six windows, the
// global shortcuts, window moves stored in the preference files, the single-instance focus
// hand-over and the main window's close rule. Driven with xdotool on the test display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json/json.hpp"

extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  std::optional<int> status;
  bool exited() {
    if (status) return true;
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status.has_value();
  }
  ~Child() {
    if (pid > 0 && !exited()) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts argv with `extra` added to the environment; output goes to `log`.
void start(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& extra, const fs::path& log) {
  std::vector<std::string> env_text(extra);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  ASSERT_EQ(::posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), env.data()), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
}

// Output of a short tool run (xdotool).
std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> copy(argv);
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
bool eventually(F f, int seconds = 90) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

TEST(DesktopApplication, RunsOnTheDesktopAsAUserSeesIt) {
  char tmpl[] = "/tmp/tarn-app-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path home = tmpl;
  const std::vector<std::string> env{"XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string()};
  const fs::path data = home / "data" / TARN_APP_IDENTIFIER;
  const fs::path log = data / "launcher.log";
  auto launcher = [&] { return read_file(log); };

  Child app;
  start(app, {TARN_APP_BINARY}, env, home / "app.out");
  ASSERT_TRUE(eventually([&] { return launcher().find("Desktop shell startup completed.") != std::string::npos; }))
      << read_file(home / "app.out") << launcher();

  // Six windows: the main one shown, the five companions created hidden.
  for (const char* title : {"Tarn Cockpit", "Tarn Mini", "Tarn HALO", "Tarn Ghost", "Tarn Assistant"}) {
    const std::string pattern = std::string("^") + title + "$";
    EXPECT_FALSE(output_of({"xdotool", "search", "--name", pattern}).empty()) << title;
    EXPECT_TRUE(output_of({"xdotool", "search", "--onlyvisible", "--name", pattern}).empty()) << title << " is hidden";
  }
  ASSERT_FALSE(output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor$"}).empty());

  if (launcher().find("HALO shortcut registered.") != std::string::npos) {
    output_of({"xdotool", "key", "--clearmodifiers", "ctrl+shift+h"});
    EXPECT_TRUE(eventually([&] { return !output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn HALO$"}).empty(); }))
        << "Ctrl+Shift+H shows HALO";
  } else {
    ADD_FAILURE() << "this build's identity registers no shortcuts: " << launcher();
  }

  // Moving HALO stores its logical position.
  const std::string halo = first_line(output_of({"xdotool", "search", "--name", "^Tarn HALO$"}));
  ASSERT_FALSE(halo.empty());
  output_of({"xdotool", "windowmove", halo, "412", "287"});
  EXPECT_TRUE(eventually([&] {
    auto doc = json::parse(read_file(data / "halo_prefs.json"));
    return doc && doc->is_object() && doc->contains("position") && (*doc)["position"] == json::Value{{"x", 412}, {"y", 287}};
  })) << read_file(data / "halo_prefs.json");

  // A second launch hands over to the first one and ends at once.
  Child second;
  start(second, {TARN_APP_BINARY}, env, home / "second.out");
  ASSERT_TRUE(eventually([&] { return second.exited(); }, 30));
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(eventually([&] { return launcher().find("Primary surface focused via relaunch/reopen signal.") != std::string::npos; }));

  // With background monitoring off (the default), closing the main window ends the app.
  const std::string main = first_line(output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor$"}));
  // The window manager's close key: it asks the window to close, as its close button does.
  output_of({"xdotool", "windowactivate", "--sync", main, "key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(eventually([&] { return app.exited(); }, 60)) << launcher() << read_file(home / "app.out");
  EXPECT_EQ(app.status, 0);
  EXPECT_NE(launcher().find("Main window closed with background monitoring off. Exiting app."), std::string::npos);
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace tarn
