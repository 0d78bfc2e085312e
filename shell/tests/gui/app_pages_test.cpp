// The dashboard's views inside the real program, in the shell's own engine: every view renders,
// and the charts draw, with spend the program's own backend measured through its proxy; each
// alert reaches the notification daemon once, whichever windows are shown or hidden. The
// program runs under the C locale, as on a minimal install or a session without a desktop
// locale. With TARN_DESKTOP_SHOTS=<folder> every view is also saved there as a PNG, healthy and
// with the backend frozen.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <httplib.h>

#include "app_session.hpp"
#include "codec/encoding.hpp"
#include "tool_output.hpp"

namespace tarn {
namespace {

using gui_testing::eventually;

// An upstream provider that answers every chat call with a fixed usage.
class FakeUpstream {
 public:
  FakeUpstream() {
    server_.Post(R"(/v1/chat/completions)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-6",)"
                      R"("choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],)"
                      R"("usage":{"prompt_tokens":1000,"completion_tokens":500,"total_tokens":1500}})",
                      "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeUpstream() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

const char* kViews = "return Array.prototype.map.call(document.querySelectorAll('nav [data-view]'),"
                     " function (b) { return b.getAttribute('data-view'); });";

class DesktopPages : public gui_testing::AppSession {
 protected:
  void SetUp() override {
    // The C locale: the engine must not hand the pages "C" as their language.
    env_overrides = {{"LANG", "C.UTF-8"}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANGUAGE", ""},
                     {"TARN_PROXY_UPSTREAM_OPENAI", upstream.base()}};
    AppSession::SetUp();
  }

  // Spend measured by the program's own backend: calls through its proxy to the fake provider.
  void seed_usage(int calls) {
    httplib::Client proxy("127.0.0.1", api_port);
    proxy.set_read_timeout(30, 0);
    for (int i = 0; i < calls; ++i) {
      auto r = proxy.Post("/proxy/openai/v1/chat/completions", {{"Authorization", "Bearer sk-test"}},
                          R"({"model":"gpt-6","max_tokens":50,"messages":[{"role":"user","content":"hi"}]})", "application/json");
      ASSERT_TRUE(r) << "the proxy answered";
      ASSERT_EQ(r->status, 200) << r->body;
    }
  }

  // Shows one view and waits until it has rendered: it has content and nothing is loading.
  void show(const std::string& view) {
    session->sync("document.querySelector('nav [data-view=" + view + "]').click(); return null;");
    ASSERT_TRUE(eventually(
        [&] {
          return session->sync("var v = document.getElementById('view');"
                               " if (!document.querySelector('nav [data-view=" + view + "][aria-current=page]')) return false;"
                               " return !!v && v.children.length > 0 && v.innerText.trim().length > 0 &&"
                               " !/LOADING VIEW/.test(v.innerText);") == true;
        },
        30))
        << view << ": " << page_text();
  }

  // The charts of the shown view, once each has drawn or failed: {"figures", "drawn", "failed"}.
  json::Value charts() {
    return session->sync(
        "var f = document.querySelectorAll('#view [data-testid=time-chart]'), drawn = 0, failed = 0;"
        " f.forEach(function (x) { if (x.querySelector('canvas')) drawn++;"
        " if (/could not be drawn/.test(x.innerText)) failed++; });"
        " return {figures: f.length, drawn: drawn, failed: failed};");
  }

  // The charts once `count` of them are there and each has drawn or failed (one sample, so a
  // chart that arrives later cannot slip in between the wait and the check).
  json::Value settled_charts(int count) {
    json::Value c;
    eventually(
        [&] {
          c = charts();
          return c.is_object() && c["figures"].get<int>() == count &&
                 c["drawn"].get<int>() + c["failed"].get<int>() == count;
        },
        30);
    return c;
  }

  void shoot(const std::string& file) {
    const char* dir = std::getenv("TARN_DESKTOP_SHOTS");
    if (dir == nullptr || *dir == '\0') return;
    const json::Value shot = session->call("GET", "/screenshot");
    if (!shot.is_string()) return;
    std::filesystem::create_directories(dir);
    std::ofstream(std::filesystem::path(dir) / (file + ".png"), std::ios::binary) << codec::base64url_decode(shot.get<std::string>()).value_or("");
  }

  FakeUpstream upstream;
};

TEST_F(DesktopPages, EveryViewRendersAndTheChartsDraw) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_NO_FATAL_FAILURE(seed_usage(3));
  // Errors a page raises after this point, from any view.
  session->sync("window.__pageErrors = []; window.addEventListener('error', function (e) { __pageErrors.push(String(e.message)); });"
                " window.addEventListener('unhandledrejection', function (e) { __pageErrors.push(String(e.reason)); });"
                " return null;");
  EXPECT_EQ(session->sync("return navigator.language;"), "en-US") << "a language tag, never \"C\"";
  // The dashboard has polled the seeded calls, so every view has figures to show.
  ASSERT_TRUE(eventually([&] {
    return session->sync("var r = document.querySelector('[data-testid=stat-requests]');"
                         " return !!r && /\\b3\\b/.test(r.innerText);") == true;
  })) << page_text();

  const json::Value views = session->sync(kViews);
  ASSERT_TRUE(views.is_array() && views.size() > 10) << views;
  for (const auto& v : views) {
    const std::string view = v.get<std::string>();
    ASSERT_NO_FATAL_FAILURE(show(view)) << view;
    if (view == "burn" || view == "analysis") {
      // The seeded calls give each of these views two charts: per hour and per day.
      const json::Value c = settled_charts(2);
      EXPECT_EQ(c["figures"], 2) << view << ": " << page_text();
      EXPECT_EQ(c["failed"], 0) << view << ": " << page_text();
      EXPECT_EQ(c["drawn"], 2) << view;
    }
    if (view == "providers") {
      // Every proxy address stays inside its card.
      EXPECT_EQ(session->sync("var out = 0; document.querySelectorAll('.provider-card').forEach(function (card) {"
                              " var c = card.getBoundingClientRect(); card.querySelectorAll('code').forEach(function (x) {"
                              " if (x.getBoundingClientRect().right > c.right + 0.5) out++; }); }); return out;"),
                0)
          << "proxy addresses running out of their cards";
    }
    shoot("live-" + view);
  }
  EXPECT_EQ(session->sync("return window.__pageErrors;"), json::Value::array()) << "no view raised an error";

  // The demo modes draw their charts in the same engine.
  EXPECT_EQ(session->invoke("set_app_mode", {{"mode", "showcase"}}), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return session->sync("return document.documentElement.dataset.mode;") == "showcase"; }));
  ASSERT_NO_FATAL_FAILURE(show("burn"));
  const json::Value demo = settled_charts(1);  // the demo modes draw the days only
  EXPECT_EQ(demo["drawn"], 1) << demo << page_text();
  shoot("showcase-burn");
  EXPECT_EQ(session->invoke("set_app_mode", {{"mode", "live"}}), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return session->sync("return document.documentElement.dataset.mode;") == "live"; }));

  // With the backend frozen (alive, answering nothing) every view still renders, from what it
  // last knew, marked as such.
  if (std::getenv("TARN_DESKTOP_SHOTS") == nullptr) return;
  ASSERT_NO_FATAL_FAILURE(show("dashboard"));
  ASSERT_TRUE(eventually([&] { return synced(); })) << page_text();
  ASSERT_EQ(::kill(backend, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] {
    return session->sync("return !!document.querySelector('[data-testid=sync-status][data-health=unreachable]');") == true;
  }, 60)) << page_text();
  for (const auto& v : views) {
    const std::string view = v.get<std::string>();
    ASSERT_NO_FATAL_FAILURE(show(view)) << view;
    shoot("stopped-" + view);
  }
}

// A program of the test desktop (the notification bus monitor, the tray host), stopped at the end.
struct Helper {
  pid_t pid = -1;
  ~Helper() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The promise of one notification per alert key and cooldown, counted where the desktop shows
// them: a warning crossed while the main window is hidden in the tray, the window shown again
// (its page finds the same warning), and the kill switch engaged while it is on screen.
TEST_F(DesktopPages, EachAlertReachesTheNotificationDaemonOnceWhicheverWindowsAreShown) {
  Helper monitor, tray;
  const std::filesystem::path bus_log = home / "notify.log", tray_log = home / "tray.log";
  monitor.pid = gui_testing::spawn_logged({"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"},
                                          {}, bus_log);
  ASSERT_GT(monitor.pid, 0);
  ASSERT_TRUE(eventually([&] { return gui_testing::read_file(bus_log).find("NameAcquired") != std::string::npos; }, 30));
  tray.pid = gui_testing::spawn_logged({TARN_TRAY_HOST_BINARY}, {}, tray_log);
  ASSERT_TRUE(eventually([&] { return gui_testing::read_file(tray_log).find("ready") != std::string::npos; }, 30));
  const auto notes = [&] { return occurrences(gui_testing::read_file(bus_log), "member=Notify"); };
  const auto titled = [&](const std::string& title) {
    return occurrences(gui_testing::read_file(bus_log), "string \"" + title + "\"");
  };

  ASSERT_NO_FATAL_FAILURE(start_program());
  const json::Value current = page_fetch("/settings");
  ASSERT_EQ(current["status"], 200) << current;
  const json::Value revision = json::parse(current["body"].get<std::string>())->at("limits_revision");
  const json::Value saved = page_fetch("/settings", "POST",
                                       {{"budget_enforcement_enabled", true}, {"budget_limit", 50}, {"warning_limit", 0.01},
                                        {"expected_limits_revision", revision}, {"background_monitoring", true}});
  ASSERT_EQ(saved["status"], 200) << saved;
  ASSERT_TRUE(eventually([&] { return gui_testing::read_file(log()).find("Background monitoring turned on.") != std::string::npos; }))
      << gui_testing::read_file(log());

  // Closed to the tray, then the warning is crossed by a call through the proxy.
  const std::string main = gui_testing::output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor$"});
  ASSERT_FALSE(main.empty());
  gui_testing::output_of({"xdotool", "windowactivate", "--sync", main.substr(0, main.find('\n')), "key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(eventually([&] { return gui_testing::read_file(log()).find("Main window hidden to tray.") != std::string::npos; }))
      << gui_testing::read_file(log());
  ASSERT_NO_FATAL_FAILURE(seed_usage(1));
  ASSERT_TRUE(eventually([&] { return titled("Tarn: spend warning") >= 1; }, 60)) << gui_testing::read_file(log());

  // Shown again from another window: the dashboard finds the warning, shows its card, polls on.
  ASSERT_TRUE(eventually([&] { return session->switch_to("tarn://localhost/cockpit.html"); }));
  EXPECT_EQ(session->invoke("show_main_window", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(session->switch_to("tarn://localhost/index.html"));
  ASSERT_TRUE(eventually([&] { return session->sync("return !!document.querySelector('[data-testid=budget-alert]');") == true; }))
      << page_text();
  const char* polls = "return performance.getEntriesByType('resource').filter(function (e) {"
                      " return e.name.indexOf('/stats/providers') >= 0; }).length;";
  const int seen = session->sync(polls).get<int>();
  ASSERT_TRUE(eventually([&] { return session->sync(polls).get<int>() >= seen + 2; }, 60));

  // The kill switch engaged while the window is on screen.
  const json::Value engaged = page_fetch("/settings", "POST", {{"kill_switch_active", true}});
  ASSERT_EQ(engaged["status"], 200) << engaged;
  ASSERT_TRUE(eventually([&] { return titled("Tarn: enforcement active") >= 1; }, 60)) << gui_testing::read_file(bus_log);
  const int now_seen = session->sync(polls).get<int>();
  ASSERT_TRUE(eventually([&] { return session->sync(polls).get<int>() >= now_seen + 2; }, 60));

  const std::string all = gui_testing::read_file(bus_log);
  // Besides the alerts, only the note of the first hide to the tray says where the window went.
  EXPECT_EQ(notes(), 2u + titled("Tarn-Monitor is still running")) << all;
  EXPECT_LE(titled("Tarn-Monitor is still running"), 1u) << all;
  EXPECT_EQ(titled("Tarn: spend warning"), 1u) << all;
  EXPECT_EQ(titled("Tarn: enforcement active"), 1u) << all;
  EXPECT_EQ(titled("Tarn: limit reached"), 0u) << all;
}

}  // namespace
}  // namespace tarn
