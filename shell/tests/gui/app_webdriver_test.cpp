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

#include "../../../backend/tests/shared_ledger/pg_server.hpp"
#include "codec/encoding.hpp"
#include "isolation.hpp"
#include "json/json.hpp"
#include "proc_helpers.hpp"
#include "tool_output.hpp"
#include "wait.hpp"
#include "webdriver_client.hpp"

extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;
using gui_testing::children_of;
using gui_testing::eventually;
using gui_testing::read_file;
using gui_testing::running;
using gui_testing::free_port;
using gui_testing::WebDriverSession;

json::Value read_json(const fs::path& p) {
  auto doc = json::parse(read_file(p));
  return doc ? *doc : json::Value();
}

using gui_testing::children_of;
using gui_testing::running;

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
    std::vector<std::string> env_text = gui_testing::environment_in(temp.path, name);
    if (!path_prefix.empty()) {
      for (auto& e : env_text) {
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + path_prefix + ":" + e.substr(5);
      }
    }
    const int port = free_port();
    ASSERT_GT(port, 0);
    driver.pid = gui_testing::spawn_webdriver(port, env_text);
    ASSERT_GT(driver.pid, 0) << "WebKitWebDriver (Debian package webkit2gtk-driver) is needed";
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(eventually([&] { return session->ready(); }));
  }

  // Starts the program through the driver and waits until its startup completed; remembers its
  // backend so the driver's clean-up can stop it.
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
  std::string path_prefix;  // folders searched before the PATH the program inherits
  gui_testing::RunningAppStandIn user_app{TARN_APP_IDENTIFIER};
  const std::string name = gui_testing::isolated_name("webdriver");
  const fs::path data = temp.path / "data" / gui_testing::isolated_identifier(TARN_APP_IDENTIFIER, name);
  const fs::path log = data / "launcher.log";
  Driver driver;
  std::unique_ptr<WebDriverSession> session;
};

TEST_F(DesktopWebDriver, TheDashboardCallsNativeCommandsInTheRealProgram) {
  WebDriverSession& wd = *session;
  ASSERT_NO_FATAL_FAILURE(start_program());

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

// The program with an `lsof` that takes its time (a loaded machine, a slow file system).
class DesktopWebDriverSlowTools : public DesktopWebDriver {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path.empty());
    const fs::path bin = temp.path / "slow-bin";
    fs::create_directories(bin);
    {
      std::ofstream script(bin / "lsof");
      script << "#!/bin/sh\necho \"$@\" >> '" << lsof_calls.string() << "'\nsleep 1\nexec /usr/bin/lsof \"$@\"\n";
    }
    fs::permissions(bin / "lsof", fs::perms::owner_all);
    path_prefix = bin.string();
    DesktopWebDriver::SetUp();
  }
  const fs::path lsof_calls = temp.path / "lsof-calls";
};

// While the doctor waits on its slow inspection, the page's other calls are answered: the
// inspection does not hold the program's UI thread.
TEST_F(DesktopWebDriverSlowTools, TheDoctorsSlowInspectionLeavesThePageResponsive) {
  WebDriverSession& wd = *session;
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/index.html"); }));
  const std::size_t calls_before = read_file(lsof_calls).size();
  const json::Value order = wd.run(
      "var ipc = window.__TARN_IPC__, order = [];"
      "function note(what) { order.push(what); if (order.length === 3) done(order); }"
      "ipc.invoke('load_runtime_doctor_context', {}).then(function (v) { note('doctor:' + v.preflight.status); },"
      " function (e) { note('doctor failed: ' + e); });"
      "ipc.invoke('get_autostart_state', {}).then(function () { note('command'); }, function (e) { note('command failed: ' + e); });"
      "ipc.window.isVisible().then(function () { note('window'); }, function (e) { note('window failed: ' + e); });");
  ASSERT_TRUE(order.is_array() && order.size() == 3) << order;
  EXPECT_EQ(order[0], "command") << order;
  EXPECT_EQ(order[1], "window") << order;
  ASSERT_TRUE(order[2].is_string()) << order;
  EXPECT_EQ(order[2].get<std::string>().rfind("doctor:", 0), 0U) << order;
  EXPECT_NE(order[2], "doctor:unavailable") << "the inspection ran, slowly, and came to a verdict";
  EXPECT_GT(read_file(lsof_calls).size(), calls_before) << "the doctor used the slow lsof";
}

TEST_F(DesktopWebDriver, AGhostShortcutRunsItsActionInTheGhostPage) {
  WebDriverSession& wd = *session;
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_EQ(read_file(log).find("global shortcuts disabled"), std::string::npos) << "this build's identity registers no shortcuts";
  ASSERT_EQ(read_file(log).find("Ghost Pin shortcut registration failed"), std::string::npos) << read_file(log);
  // The Ghost exists hidden from startup; Super+Shift+P reaches its page as an event, and with no
  // chat page reported by a browser the pin is refused on the page without a request.
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/ghost.html"); }, 30));
  ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('#ghost-root [role=status]');") == true; }));
  const char* status = "return document.querySelector('#ghost-root [role=status]').innerText;";
  bool shown = false;
  // A press the fresh X server drops does nothing, so pressing again is safe until it shows.
  for (int press = 0; press < 3 && !shown; ++press) {
    output_of({"xdotool", "key", "--clearmodifiers", "super+shift+p"});
    shown = eventually(
        [&] {
          const json::Value t = wd.sync(status);
          return t.is_string() && t.get<std::string>().find("PIN UNAVAILABLE · SELECT ONE PAGE") != std::string::npos;
        },
        10);
  }
  EXPECT_TRUE(shown) << wd.sync(status);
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

// The page's own fetch to its backend, with the token and mode the pages send:
// {"status": code, "body": parsed answer} or {"error": text}.
json::Value page_fetch(WebDriverSession& wd, const std::string& method, const std::string& path,
                       const json::Value& body = json::Value()) {
  return wd.run("fetch(window.__TARN_API_BASE + " + json::write_compact(json::Value(path)) + ", { method: " +
                json::write_compact(json::Value(method)) +
                ", headers: { 'Content-Type': 'application/json', 'X-Tarn-Mode': 'live',"
                " 'X-Tarn-Local-Token': window.__TARN_LOCAL_TOKEN }" +
                (body.is_null() ? std::string() : ", body: " + json::write_compact(json::Value(json::write_compact(body)))) +
                " }).then(function (r) { return r.json().then(function (b) { done({ status: r.status, body: b }); }); },"
                " function (e) { done({ error: String(e) }); });");
}

// The page's screenshot, for a person to look at beside the test's output.
void save_screenshot(WebDriverSession& wd, const std::string& name) {
  const json::Value shot = wd.call("GET", "/screenshot");
  if (!shot.is_string()) return;
  std::ofstream(fs::current_path() / (name + ".png"), std::ios::binary)
      << codec::base64url_decode(shot.get<std::string>()).value_or("");
}

// The Billing view in the shell's own engine: every machine's spend from the shared ledger,
// and, once the server is gone, "shared ledger unreachable" with no whole figure.
TEST_F(DesktopWebDriver, BillingShowsTheSharedLedgerConnectedAndUnreachable) {
  std::string why;
  auto pg = shared_ledger::testing::PgServer::start(why);
  ASSERT_NE(pg, nullptr) << why;
  WebDriverSession& wd = *session;
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/index.html"); }));
  ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[data-view=billing]');") == true; }));
  const json::Value saved = page_fetch(wd, "POST", "/shared-ledger",
                                       {{"enabled", true}, {"host", "127.0.0.1"}, {"port", pg->port()},
                                        {"dbname", "tarn"}, {"user", "tarn"}, {"sslmode", "disable"},
                                        {"machine", "desktop"}});
  ASSERT_EQ(saved.value("status", json::Value()), 200) << saved;
  ASSERT_TRUE(eventually([&] {
    const json::Value s = page_fetch(wd, "GET", "/shared-ledger");
    return s.contains("body") && s["body"]["status"].value("state", json::Value()) == "connected";
  })) << page_fetch(wd, "GET", "/shared-ledger");
  // Two machines' settled calls, a day ahead of this clock so that they fall in the Tarn month
  // the view sums (from its start on) whenever the test runs.
  const long long at = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                           .count();
  std::string rows = "[";
  for (const auto& [machine, nano] : {std::pair{"build-1", 1'250'000'000LL}, std::pair{"desktop", 500'000'000LL}})
    rows += std::string(rows.size() > 1 ? "," : "") + R"({"row_id":"gui-)" + machine + R"(","machine":")" + machine +
            R"(","time_ms":)" + std::to_string(at) + R"(,"settled_ms":)" + std::to_string(at) +
            R"(,"provider":"openai","model":"gpt-test","model_key":"gpt-test","project":"","cost_nano":)" +
            std::to_string(nano) + R"(,"tokens":10,"status":200,"blocked":false})";
  pg->sql("SELECT tarn_ledger_settle($1::jsonb)", {rows + "]"});

  wd.sync("document.querySelector('[data-view=billing]').click(); return null;");
  const auto text = [&](const char* test_id) {
    const json::Value v = wd.sync(std::string("var e = document.querySelector('[data-testid=") + test_id +
                                  "]'); return e ? e.innerText : null;");
    return v.is_string() ? v.get<std::string>() : std::string("(none)");
  };
  ASSERT_TRUE(eventually([&] { return text("shared-ledger-total") == "$1.75"; }, 30)) << text("shared-ledger-total");
  const std::string machines = text("shared-ledger-machines");
  EXPECT_NE(machines.find("build-1\t$1.25"), std::string::npos) << machines;
  EXPECT_NE(machines.find("desktop (this machine)\t$0.50"), std::string::npos) << machines;
  EXPECT_EQ(text("shared-ledger-banner"), "(none)");
  save_screenshot(wd, "shared-ledger-webkit-connected");

  pg->stop();
  // The view asks again when it is opened again.
  ASSERT_TRUE(eventually([&] {
    wd.sync("document.querySelector('[data-view=limits]').click(); return null;");
    wd.sync("document.querySelector('[data-view=billing]').click(); return null;");
    return text("shared-ledger-banner").rfind("shared ledger unreachable", 0) == 0;
  }, 60)) << text("shared-ledger-banner");
  EXPECT_EQ(text("shared-ledger-total"), "unknown");
  EXPECT_EQ(text("shared-ledger-machines"), "(none)");
  save_screenshot(wd, "shared-ledger-webkit-unreachable");
}

}  // namespace
}  // namespace tarn
