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
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "isolation.hpp"
#include "proc_helpers.hpp"
#include "json/json.hpp"
#include "tool_output.hpp"
#include "wait.hpp"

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
  child.pid = gui_testing::spawn_logged(argv, extra, log);
  ASSERT_GT(child.pid, 0) << argv[0];
}

using gui_testing::output_of;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using gui_testing::eventually;

// A private home for one run, removed however the test ends.
struct TempHome {
  fs::path path;
  explicit TempHome(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

bool visible(const char* title) {
  return !output_of({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$"}).empty();
}

// The session-bus names of the process (it may hold more than one connection).
std::vector<std::string> bus_names_of(pid_t pid) {
  const std::string names = output_of({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
                                       "--method", "org.freedesktop.DBus.ListNames"});
  std::vector<std::string> out;
  for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
    const std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
    const std::string owner = output_of({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/",
                                         "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name});
    if (owner.find(" " + std::to_string(pid) + ",") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The session-bus name of the process, as a StatusNotifier host would find its item.
std::string bus_name_of(pid_t pid) {
  const auto names = bus_names_of(pid);
  return names.empty() ? std::string() : names.front();
}

constexpr const char* kTrayItem = "/org/ayatana/NotificationItem/tarn_monitor_tray";

// The menu item id the exported menu gives a label, or -1.
int menu_id(const std::string& layout, const std::string& label) {
  const auto at = layout.find("{'label': <'" + label + "'>}");
  if (at == std::string::npos) return -1;
  const auto open = layout.rfind('(', at);
  return std::atoi(layout.c_str() + open + 1);
}

// The program started in a private home under an isolated identity, beside a stand-in for a
// user's running copy, and up to "Desktop shell startup completed."; each test then checks one
// thing a user sees, so one failure does not hide the others.
class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path.empty());
    const std::string name = gui_testing::isolated_name("app");
    env_ = {"XDG_DATA_HOME=" + (home() / "data").string(), "XDG_CONFIG_HOME=" + (home() / "config").string(),
            "TARN_ISOLATED_IDENTITY=" + name, "XDG_RUNTIME_DIR=" + (home() / "run").string()};
    fs::create_directories(home() / "run");
    fs::permissions(home() / "run", fs::perms::owner_all);
    data_ = home() / "data" / gui_testing::isolated_identifier(TARN_APP_IDENTIFIER, name);
    start(app_, {TARN_APP_BINARY}, env_, home() / "app.out");
    ASSERT_TRUE(eventually([&] { return launcher().find("Desktop shell startup completed.") != std::string::npos; }))
        << read_file(home() / "app.out") << launcher();
  }

  const fs::path& home() const { return temp_.path; }
  std::string launcher() const { return read_file(data_ / "launcher.log"); }
  // Waits until the program has created the window (shown or not); its xdotool number.
  std::string window(const char* title) const {
    const std::string pattern = std::string("^") + title + "$";
    std::string found;
    eventually([&] { return !(found = first_line(output_of({"xdotool", "search", "--name", pattern}))).empty(); }, 30);
    return found;
  }
  // The tray's menu layout as a StatusNotifier host reads it, and a click on one of its items.
  std::string tray_layout() {
    bus_ = bus_name_of(app_.pid);
    if (bus_.empty()) return {};
    return output_of({"gdbus", "call", "--session", "--dest", bus_, "--object-path", menu(), "--method",
                      "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as ['label']"});
  }
  void tray_click(const std::string& layout, const std::string& label) {
    output_of({"gdbus", "call", "--session", "--dest", bus_, "--object-path", menu(), "--method", "com.canonical.dbusmenu.Event",
               "--", std::to_string(menu_id(layout, label)), "clicked", "<0>", "0"});
  }
  static std::string menu() { return std::string(kTrayItem) + "/Menu"; }

  TempHome temp_{"tarn-app-test"};
  gui_testing::RunningAppStandIn user_app_{TARN_APP_IDENTIFIER};
  std::vector<std::string> env_;
  fs::path data_;
  std::string bus_;
  Child app_;
};

TEST_F(DesktopSession, ShowsTheMainWindowAndCreatesTheFiveCompanionsHidden) {
  for (const char* title : {"Tarn Cockpit", "Tarn Mini", "Tarn HALO", "Tarn Ghost", "Tarn Assistant"}) {
    EXPECT_FALSE(window(title).empty()) << title;
    EXPECT_FALSE(visible(title)) << title << " is hidden";
  }
  EXPECT_TRUE(visible("Tarn-Monitor"));
}

TEST_F(DesktopSession, SuperShiftHShowsHalo) {
  ASSERT_NE(launcher().find("HALO shortcut registered."), std::string::npos)
      << "this build's identity registers no shortcuts: " << launcher();
  ASSERT_FALSE(window("Tarn HALO").empty());
  // A press the X server drops (a fresh server may still be settling its keymap) toggles
  // nothing, so pressing again is safe until HALO shows.
  bool shown = false;
  for (int press = 0; press < 3 && !shown; ++press) {
    output_of({"xdotool", "key", "--clearmodifiers", "super+shift+h"});
    shown = eventually([&] { return visible("Tarn HALO"); }, 10);
  }
  EXPECT_TRUE(shown) << "Super+Shift+H shows HALO";
}

// The chords a terminal, an editor or a browser uses still reach the focused program (a second
// X client here): the shell grabs none of them.
TEST_F(DesktopSession, LeavesTheEditingChordsToTheFocusedProgram) {
  Child probe;
  start(probe, {"xev", "-name", "tarn-key-probe", "-event", "keyboard"}, {}, home() / "xev.out");
  ASSERT_TRUE(eventually([] { return visible("tarn-key-probe"); }, 30)) << "xev (x11-utils) is needed";
  const std::string probe_window = first_line(output_of({"xdotool", "search", "--onlyvisible", "--name", "^tarn-key-probe$"}));
  output_of({"xdotool", "windowactivate", "--sync", probe_window});
  for (const char* chord : {"ctrl+shift+c", "ctrl+shift+v", "ctrl+shift+p", "ctrl+shift+f", "ctrl+shift+a", "ctrl+shift+m"}) {
    output_of({"xdotool", "key", "--clearmodifiers", chord});  // through the server, where grabs apply
  }
  for (const char* key : {"C", "V", "P", "F", "A", "M"}) {
    EXPECT_TRUE(eventually([&] { return read_file(home() / "xev.out").find(std::string(", ") + key + "), same_screen") != std::string::npos; }, 20))
        << "Ctrl+Shift+" << key << " was taken from the focused program";
  }
}

TEST_F(DesktopSession, TheTrayMenuHasItsThirteenItemsInOrder) {
  const std::string layout = tray_layout();
  ASSERT_FALSE(bus_.empty()) << "the program holds no session-bus name";
  std::size_t previous = 0;
  for (const char* label : {"Show Cockpit", "Hide Cockpit", "Reset Cockpit Position", "Show Mini Cockpit", "Hide Mini Cockpit",
                            "Show HALO  (Super+Shift+H)", "Hide HALO  (Super+Shift+H)", "Show Ghost  (Super+Shift+G)",
                            "Hide Ghost  (Super+Shift+G)", "Show Assistant", "Hide Assistant", "Open Main App", "Quit"}) {
    const auto at = layout.find(std::string("'") + label + "'");
    EXPECT_NE(at, std::string::npos) << label << " in " << layout;
    if (at == std::string::npos) continue;
    EXPECT_GT(at, previous) << label << " in order";
    previous = at;
  }
}

TEST_F(DesktopSession, TrayClicksAndTheSecondaryActivationShowAndHideTheCompanions) {
  const std::string layout = tray_layout();
  ASSERT_FALSE(bus_.empty()) << "the program holds no session-bus name";
  ASSERT_FALSE(window("Tarn HALO").empty());
  ASSERT_FALSE(window("Tarn Cockpit").empty());
  tray_click(layout, "Show HALO  (Super+Shift+H)");
  EXPECT_TRUE(eventually([&] { return visible("Tarn HALO"); })) << "the tray shows HALO";
  tray_click(layout, "Hide HALO  (Super+Shift+H)");
  EXPECT_TRUE(eventually([&] { return !visible("Tarn HALO"); })) << "and hides it again";
  output_of({"gdbus", "call", "--session", "--dest", bus_, "--object-path", kTrayItem, "--method",
             "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"});
  EXPECT_TRUE(eventually([&] { return visible("Tarn Cockpit"); })) << "the secondary activation shows the cockpit";
  tray_click(layout, "Hide Cockpit");
  EXPECT_TRUE(eventually([&] { return !visible("Tarn Cockpit"); })) << "the tray hides the cockpit";
}

TEST_F(DesktopSession, MovingHaloStoresItsLogicalPosition) {
  const std::string halo = window("Tarn HALO");
  ASSERT_FALSE(halo.empty());
  const std::string layout = tray_layout();
  ASSERT_FALSE(bus_.empty()) << "the program holds no session-bus name";
  tray_click(layout, "Show HALO  (Super+Shift+H)");  // a hidden window is not moved by a user
  ASSERT_TRUE(eventually([&] { return visible("Tarn HALO"); }));
  output_of({"xdotool", "windowmove", halo, "412", "287"});
  EXPECT_TRUE(eventually([&] {
    auto doc = json::parse(read_file(data_ / "halo_prefs.json"));
    return doc && doc->is_object() && doc->contains("position") && (*doc)["position"] == json::Value{{"x", 412}, {"y", 287}};
  })) << read_file(data_ / "halo_prefs.json");
}

TEST_F(DesktopSession, ASecondLaunchHandsOverToTheFirstAndEndsAtOnce) {
  Child second;
  start(second, {TARN_APP_BINARY}, env_, home() / "second.out");
  ASSERT_TRUE(eventually([&] { return second.exited(); }, 30));
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(eventually([&] { return launcher().find("Primary surface focused via relaunch/reopen signal.") != std::string::npos; }))
      << launcher();
}

// With background monitoring off (the default), closing the main window ends the app, and it
// leaves nothing of its tray behind.
TEST_F(DesktopSession, ClosingTheMainWindowEndsTheApp) {
  const std::string main = first_line(output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor$"}));
  ASSERT_FALSE(main.empty());
  // The window manager's close key: it asks the window to close, as its close button does.
  output_of({"xdotool", "windowactivate", "--sync", main, "key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(eventually([&] { return app_.exited(); }, 60)) << launcher() << read_file(home() / "app.out");
  EXPECT_EQ(app_.status, 0);
  EXPECT_NE(launcher().find("Main window closed with background monitoring off. Exiting app."), std::string::npos);
  for (const auto& entry : fs::directory_iterator(home() / "run")) {
    EXPECT_NE(entry.path().filename().string().rfind("tarn-tray-", 0), 0U) << "left behind: " << entry.path();
  }
}

TEST(DesktopApplication, ASystemQuitStopsTheBackendFirst) {
  TempHome temp("tarn-app-quit");
  ASSERT_FALSE(temp.path.empty());
  gui_testing::RunningAppStandIn user_app(TARN_APP_IDENTIFIER);
  const std::string name = gui_testing::isolated_name("quit");
  const fs::path home = temp.path;
  const fs::path log = home / "data" / gui_testing::isolated_identifier(TARN_APP_IDENTIFIER, name) / "launcher.log";
  Child app;
  start(app, {TARN_APP_BINARY},
        {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
         "TARN_ISOLATED_IDENTITY=" + name},
        home / "app.out");
  ASSERT_TRUE(eventually([&] { return read_file(log).find("Desktop shell startup completed.") != std::string::npos; }))
      << read_file(home / "app.out");
  const std::string text = read_file(log);
  const auto at = text.find("Backend spawned (pid ");
  ASSERT_NE(at, std::string::npos) << text;
  const pid_t backend = std::atoi(text.c_str() + at + std::string("Backend spawned (pid ").size());
  ASSERT_GT(backend, 0);
  ASSERT_EQ(::kill(backend, 0), 0) << "the backend runs";

  ::kill(app.pid, SIGTERM);  // what a session log-out sends
  ASSERT_TRUE(eventually([&] { return app.exited(); }, 30));
  EXPECT_EQ(app.status, 0);
  EXPECT_TRUE(eventually([&] { return ::kill(backend, 0) != 0; }, 10)) << "the backend was stopped with the app";
}

// A display of its own under a window manager that refuses focus requests older than the
// user's last input elsewhere (metacity: an application's activation request carrying an older
// time only marks the window as wanting attention). The test's own X tools use it while it lives.
struct StrictFocusDisplay {
  Child xvfb, wm;
  std::string name;
  std::optional<std::string> previous;

  void start_on(const fs::path& home) {
    int n = 150;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;
    name = ":" + std::to_string(n);
    start(xvfb, {"Xvfb", name, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {}, home / "xvfb.out");
    ASSERT_TRUE(eventually([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 30));
    if (const char* d = std::getenv("DISPLAY")) previous = d;
    ::setenv("DISPLAY", name.c_str(), 1);
    start(wm, {"metacity", "--no-composite"}, {}, home / "wm.out");
    ASSERT_TRUE(eventually([] { return output_of({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos; }, 30))
        << "metacity (Debian package metacity) is needed: " << read_file(home / "wm.out");
  }
  ~StrictFocusDisplay() {
    if (previous) ::setenv("DISPLAY", previous->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
};

// The window the window manager reports active, as xdotool numbers windows; 0 when none.
unsigned long active_window() {
  const std::string text = output_of({"xprop", "-root", "_NET_ACTIVE_WINDOW"});
  const auto at = text.find("# 0x");
  return at == std::string::npos ? 0 : std::stoul(text.substr(at + 2), nullptr, 16);
}

unsigned long window_named(const char* title) {
  const std::string id = first_line(output_of({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$"}));
  return id.empty() ? 0 : std::stoul(id);
}

// The tray's "Open Main App" and a second launch run outside any input event of the program:
// the focus they ask for must carry a time the window manager accepts after the user worked in
// another program, or the main window stays behind it.
TEST(DesktopApplication, TheTrayAndARelaunchReallyFocusTheMainWindow) {
  TempHome temp("tarn-app-focus");
  ASSERT_FALSE(temp.path.empty());
  StrictFocusDisplay display;
  ASSERT_NO_FATAL_FAILURE(display.start_on(temp.path));
  gui_testing::RunningAppStandIn user_app(TARN_APP_IDENTIFIER);
  const std::string name = gui_testing::isolated_name("focus");
  const fs::path home = temp.path;
  const std::vector<std::string> env{"DISPLAY=" + display.name, "XDG_DATA_HOME=" + (home / "data").string(),
                                     "XDG_CONFIG_HOME=" + (home / "config").string(), "TARN_ISOLATED_IDENTITY=" + name};
  const fs::path log = home / "data" / gui_testing::isolated_identifier(TARN_APP_IDENTIFIER, name) / "launcher.log";
  Child app;
  start(app, {TARN_APP_BINARY}, env, home / "app.out");
  ASSERT_TRUE(eventually([&] { return read_file(log).find("Desktop shell startup completed.") != std::string::npos; }))
      << read_file(home / "app.out") << read_file(log);
  unsigned long main = 0;
  ASSERT_TRUE(eventually([&] { return (main = window_named("Tarn-Monitor")) != 0; }, 30));

  // The user types in the app, then moves on to another program and clicks in it: from then on
  // that program's input is the latest the window manager has seen.
  output_of({"xdotool", "windowactivate", "--sync", std::to_string(main)});
  ASSERT_TRUE(eventually([&] { return active_window() == main; }, 30));
  output_of({"xdotool", "key", "shift"});
  Child other;
  start(other, {"xlogo", "-geometry", "300x300+1200+600"}, {}, home / "xlogo.out");
  unsigned long other_window = 0;
  ASSERT_TRUE(eventually([&] { return (other_window = window_named("xlogo")) != 0; }, 30));
  const auto work_in_other = [&] {
    output_of({"xdotool", "windowactivate", "--sync", std::to_string(other_window)});
    output_of({"xdotool", "mousemove", "--window", std::to_string(other_window), "150", "150", "click", "1"});
    return eventually([&] { return active_window() == other_window; }, 30);
  };
  ASSERT_TRUE(work_in_other());

  const std::string menu = std::string(kTrayItem) + "/Menu";
  std::string bus, layout;
  for (const auto& candidate : bus_names_of(app.pid)) {
    layout = output_of({"gdbus", "call", "--session", "--timeout", "10", "--dest", candidate, "--object-path", menu,
                        "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as ['label']"});
    bus = candidate;
    if (menu_id(layout, "Open Main App") >= 0) break;
  }
  ASSERT_GE(menu_id(layout, "Open Main App"), 0) << "no tray menu on the program's bus names: " << layout;
  output_of({"gdbus", "call", "--session", "--dest", bus, "--object-path", menu, "--method", "com.canonical.dbusmenu.Event",
             "--", std::to_string(menu_id(layout, "Open Main App")), "clicked", "<0>", "0"});
  EXPECT_TRUE(eventually([&] { return active_window() == main; }, 30))
      << "the tray's focus request was refused; active window " << active_window() << ", main " << main;

  ASSERT_TRUE(work_in_other());
  Child second;
  start(second, {TARN_APP_BINARY}, env, home / "second.out");
  ASSERT_TRUE(eventually([&] { return second.exited(); }, 30));
  EXPECT_TRUE(eventually([&] { return active_window() == main; }, 30))
      << "the relaunch's focus request was refused; active window " << active_window() << ", main " << main;
}

}  // namespace
}  // namespace tarn
