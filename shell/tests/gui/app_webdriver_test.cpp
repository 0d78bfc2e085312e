// The real desktop program with its own backend, driven through WebKitWebDriver: the main
// window's dashboard syncs with the backend, and native commands called from inside the page
// answer and take effect (files in the data folder, events, windows on the display).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "tool_output.hpp"
#include "wait.hpp"
#include "webdriver_client.hpp"

extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;
using gui_testing::eventually;
using gui_testing::free_port;
using gui_testing::WebDriverSession;

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json::Value read_json(const fs::path& p) {
  auto doc = json::parse(read_file(p));
  return doc ? *doc : json::Value();
}

// Alive and not yet reaped by whoever owns it.
bool running(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

using gui_testing::output_of;

bool visible(const char* title) {
  return !output_of({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + title + "$"}).empty();
}

// A private home for one run, removed however the test ends.
struct TempHome {
  fs::path path;
  TempHome() {
    std::string tmpl = "/tmp/tarn-app-webdriver-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempHome() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The driver and the program it started. The program is asked to quit the way a session
// log-out asks it (so it stops its backend) before the driver goes; a backend that outlived
// it anyway is stopped too, so no run leaves a process behind.
struct Driver {
  pid_t pid = -1;
  pid_t backend = -1;
  ~Driver() {
    if (pid <= 0) return;
    for (pid_t app : children_of(pid)) {
      ::kill(app, SIGTERM);
      eventually([&] { return !running(app); }, 30);
    }
    if (backend > 0 && !eventually([&] { return !running(backend); }, 10)) ::kill(backend, SIGKILL);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// A private home and a driver whose environment (and so the program's) points into it.
class DesktopWebDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path.empty());
    std::vector<std::string> env_text{"HOME=" + temp.path.string(), "XDG_DATA_HOME=" + (temp.path / "data").string(),
                                      "XDG_CONFIG_HOME=" + (temp.path / "config").string(),
                                      "XDG_CACHE_HOME=" + (temp.path / "cache").string()};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key != "HOME" && key != "XDG_DATA_HOME" && key != "XDG_CONFIG_HOME" && key != "XDG_CACHE_HOME") env_text.push_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string port_arg = "--port=" + std::to_string(port);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
    ASSERT_EQ(::posix_spawnp(&driver.pid, "WebKitWebDriver", nullptr, nullptr, argv, env.data()), 0)
        << "WebKitWebDriver (Debian package webkit2gtk-driver) is needed";
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(eventually([&] { return session->ready(); }));
  }

  // Starts the program through the driver and waits for its startup; notes its backend.
  void start_program() {
    ASSERT_TRUE(session->start(TARN_AUTOMATED_BINARY));
    ASSERT_TRUE(eventually([&] { return read_file(log).find("Desktop shell startup completed.") != std::string::npos; }))
        << read_file(log);
    const std::string text = read_file(log);
    const auto at = text.find("Backend spawned (pid ");
    ASSERT_NE(at, std::string::npos) << text;
    driver.backend = std::atoi(text.c_str() + at + std::string("Backend spawned (pid ").size());
  }

  TempHome temp;
  const fs::path data = temp.path / "data" / TARN_APP_IDENTIFIER;
  const fs::path log = data / "launcher.log";
  Driver driver;
  std::unique_ptr<WebDriverSession> session;
};

TEST_F(DesktopWebDriver, TheDashboardCallsNativeCommandsInTheRealProgram) {
  WebDriverSession& wd = *session;
  start_program();
  if (HasFatalFailure()) return;

  // The main window shows the dashboard, which has synced with the backend this program started.
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/index.html"); }));
  ASSERT_TRUE(eventually([&] {
    return wd.sync("var s = document.querySelector('#root [data-testid=sync-status]');"
                   " return !!s && /^Synced \\d/.test(s.innerText);") == true;
  })) << wd.sync("return document.body.innerText;");
  EXPECT_EQ(wd.run("fetch(window.__TARN_API_BASE + '/health').then(function (r) { done(r.status); },"
                   " function (e) { done(String(e)); });"),
            200)
      << "the page reaches the backend at the base the shell gave it";

  // HALO preferences: defaults, a save that lands in the data folder, a refused save that
  // changes nothing.
  const json::Value defaults = wd.invoke("load_halo_prefs", json::Value::object());
  ASSERT_TRUE(defaults.contains("ok") && defaults["ok"].contains("gaugeCount")) << defaults;
  json::Value prefs = defaults["ok"];
  prefs["gaugeCount"] = 1;
  prefs["gauges"] = json::Value::array({{{"family", "spend"}, {"option", "today"}}});
  EXPECT_EQ(wd.invoke("save_halo_prefs", {{"prefs", prefs}}), (json::Value{{"ok", nullptr}}));
  const json::Value stored = read_json(data / "halo_prefs.json");
  EXPECT_EQ(stored.value("gaugeCount", json::Value()), 1) << read_file(data / "halo_prefs.json");
  EXPECT_EQ(stored.value("gauges", json::Value()), prefs["gauges"]);
  EXPECT_EQ(wd.invoke("load_halo_prefs", json::Value::object())["ok"]["gauges"], prefs["gauges"]);
  const std::string before = read_file(data / "halo_prefs.json");
  EXPECT_TRUE(wd.invoke("save_halo_prefs", {{"prefs", {{"gaugeCount", "many"}}}}).contains("error"));
  EXPECT_TRUE(wd.invoke("save_halo_prefs", json::Value::object()).contains("error"));
  EXPECT_EQ(read_file(data / "halo_prefs.json"), before) << "a refused save leaves the file as it was";

  // The app mode: stored in the cockpit preferences and announced to the pages.
  const json::Value announced = wd.run(
      "var stop = window.__TARN_IPC__.listen('tarn://app-mode-changed', function (m) { stop(); done({ event: m.payload }); });"
      " window.__TARN_IPC__.invoke('set_app_mode', { mode: '  SandBox ' }).catch(function (e) { stop(); done({ error: String(e) }); });");
  EXPECT_EQ(announced, (json::Value{{"event", {{"mode", "sandbox"}}}}));
  EXPECT_EQ(read_json(data / "cockpit_prefs.json").value("currentMode", json::Value()), "sandbox")
      << read_file(data / "cockpit_prefs.json");

  // Toggling HALO from the dashboard shows it on the display, and again hides it.
  ASSERT_FALSE(visible("Tarn HALO")) << "HALO starts hidden";
  EXPECT_EQ(wd.invoke("toggle_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return visible("Tarn HALO"); }, 30));
  ASSERT_TRUE(wd.switch_to("tarn://localhost/halo.html"));
  EXPECT_EQ(wd.run("window.__TARN_IPC__.window.isVisible().then(done);"), true);
  ASSERT_TRUE(wd.switch_to("tarn://localhost/index.html"));
  EXPECT_EQ(wd.invoke("toggle_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return !visible("Tarn HALO"); }, 30));

  // The program ends on a system quit and takes its backend with it.
  const auto apps = children_of(driver.pid);
  ASSERT_EQ(apps.size(), 1U);
  ::kill(apps[0], SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(apps[0]); }, 30));
  EXPECT_TRUE(eventually([&] { return !running(driver.backend); }, 10)) << "the backend was stopped with the program";
}

TEST_F(DesktopWebDriver, TheDetachedAssistantFollowsTheMainWindowsView) {
  WebDriverSession& wd = *session;
  start_program();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/index.html"); }));
  ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[data-view=billing]');") == true; }));
  wd.sync("document.querySelector('[data-view=billing]').click(); return null;");
  // The main window hands its view to the shell, which holds it for the assistant.
  ASSERT_TRUE(eventually([&] {
    const json::Value held = wd.invoke("load_assistant_context_snapshot", json::Value::object());
    return held.contains("ok") && held["ok"].value("current_page", json::Value()) == "billing";
  })) << wd.invoke("load_assistant_context_snapshot", json::Value::object());

  EXPECT_EQ(wd.invoke("open_detached_assistant", json::Value::object()), (json::Value{{"ok", nullptr}}));
  EXPECT_TRUE(eventually([] { return visible("Tarn Assistant"); }, 30));
  ASSERT_TRUE(wd.switch_to("tarn://localhost/assistant.html"));
  const char* context = "var c = document.querySelector('[data-testid=assistant-context]'); return c ? c.innerText : '';";
  const auto context_text = [&] {
    const json::Value v = wd.sync(context);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  EXPECT_TRUE(eventually([&] {
    const std::string text = context_text();
    return text.find("Billing") != std::string::npos && text.find("Current") != std::string::npos;
  })) << context_text();

  ASSERT_TRUE(wd.switch_to("tarn://localhost/index.html"));
  wd.sync("document.querySelector('[data-view=limits]').click(); return null;");
  ASSERT_TRUE(wd.switch_to("tarn://localhost/assistant.html"));
  EXPECT_TRUE(eventually([&] {
    const std::string text = context_text();
    return text.find("Limits") != std::string::npos;
  })) << context_text();

  const auto apps = children_of(driver.pid);
  ASSERT_EQ(apps.size(), 1U);
  ::kill(apps[0], SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(apps[0]); }, 30));
}

}  // namespace
}  // namespace tarn
