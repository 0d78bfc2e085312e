// The real GTK + WebKitGTK platform under a display: windows, pages from the asset scheme,
// bootstrap scripts, the page bridge, events, the navigation guard, window events, and the
// desktop services that a test machine can provide (notifications on a private bus, X11
// shortcuts).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "desktop/notifications.hpp"
#include "fake_surface_prefs.hpp"
#include "platform/gtk/gtk_platform.hpp"
#include "scenario.hpp"
#include "surfaces/script_text.hpp"

namespace tarn {
namespace {

using gui_testing::run_scenario;
using gui_testing::Step;
using platform::AssetResponse;
using surfaces::Surface;

// Pages that report their bootstrap globals and relay events back through the bridge.
std::string page(const std::string& label, bool booted, const std::string& painted = "") {
  return "<!doctype html><html><head><title>" + label + "</title></head><body style=\"background:transparent;margin:0\">" +
         painted + "<script>" +
         "document.addEventListener('mousedown', function (e) {"
         "  window.__TARN_IPC__.invoke('report', { key: 'click', value: { x: e.clientX, y: e.clientY } }); });" +
         (booted ? "window.__TARN_SURFACE_BOOTED__ = true;" : "") +
         "var ipc = window.__TARN_IPC__;"
         "ipc.listen('tarn://test-event', function (m) { ipc.invoke('report', { key: 'event', value: m.payload }); });"
         "ipc.invoke('report', { key: 'boot', value: { api: window.__TARN_API_BASE, token: window.__TARN_LOCAL_TOKEN || null,"
         " cockpit: !!window.__TARN_COCKPIT_WINDOW__, halo: !!window.__TARN_HALO_WINDOW__, href: location.href,"
         " direct: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tarn) } });"
         "</script></body></html>";
}

struct GuiRig {
  std::unique_ptr<platform::Platform> platform;
  surfaces::testing::FakeSurfacePrefs prefs;
  std::vector<std::string> diagnostics, stderr_lines;
  std::map<std::string, json::Value> reports;  // "<window>/<key>" -> value
  int boots = 0;
  std::vector<std::string> trace;
  std::vector<platform::Reply> kept;  // calls of "later", answered by the test
  std::unique_ptr<surfaces::Surfaces> surfaces;

  bool init() {
    auto made = platform::make_gtk_platform({"Tarn-Monitor", "dev.tarnmonitor.desktop.guitest", std::nullopt, true, false});
    if (!made) {
      ADD_FAILURE() << made.error();
      return false;
    }
    platform = std::move(*made);
    platform->set_asset_handler([](const std::string& path) {
      AssetResponse r;
      r.mime_type = "text/html";
      const std::string name = path.substr(path.rfind('/') + 1);
      if (name == "halo.html") r.body = page("halo", false);
      else if (name == "cockpit-mini.html") {
        // One painted block in a see-through window.
        r.body = page(name, true, "<div style=\"width:80px;height:40px;background:#c33\"></div>");
      } else if (name == "cockpit.html") r.body = page(name, true);
      else r.body = page("main", true);
      return r;
    });
    platform->set_invoke_handler([this](const platform::Invocation& call,
                                        const platform::Reply& later) -> std::optional<Result<json::Value>> {
      if (call.command == "later") {
        kept.push_back(later);
        return std::nullopt;
      }
      if (call.command == "report") {
        const std::string key = call.args.value("key", "");
        if (key == "boot") ++boots;
        reports[call.window + "/" + key] = call.args.value("value", json::Value());
        return json::Value(nullptr);
      }
      if (call.command == "open_halo_cockpit") {
        auto r = surfaces->show_or_create_halo_window();
        if (!r) return fail(r.error());
        return json::Value(nullptr);
      }
      if (call.command == "fails") return fail("refused as asked");
      if (call.command == "read_clipboard") {
        // Reading the clipboard spins a nested main loop; no other call may start meanwhile.
        trace.push_back("enter");
        auto text = platform->clipboard_text();
        trace.push_back("leave");
        if (!text) return fail(text.error());
        return json::Value(*text);
      }
      return fail("Command " + call.command + " not found");
    });
    surfaces = std::make_unique<surfaces::Surfaces>(surfaces::SurfaceServices{
        platform.get(), &prefs, []() -> Result<std::string> { return std::string("http://127.0.0.1:8123"); },
        [] { return std::string("0123456789abcdef"); }, [this](const std::string& l) { diagnostics.push_back(l); },
        [this](const std::string& l) { stderr_lines.push_back(l); }, []() -> Result<bool> { return false; }});
    return true;
  }

  bool has(const std::string& key) const { return reports.count(key) != 0; }
  std::shared_ptr<platform::Window> window(const char* label) { return platform->find_window(label); }
};

TEST(GuiPlatform, PagesBootWithTheirGlobalsAndTalkThroughTheBridge) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  Result<json::Value> failing_call = json::Value();
  const auto missed = run_scenario(
      *rig.platform, [&] { ASSERT_TRUE(rig.surfaces->create_main_window("http://127.0.0.1:8123").ok()); },
      {
          {"main page boots", nullptr, [&] { return rig.has("main/boot"); }},
          {"prewarm halo hidden", [&] { ASSERT_TRUE(rig.surfaces->prewarm(Surface::Halo, "http://127.0.0.1:8123").ok()); },
           [&] { return rig.has("halo/boot"); }},
          {"a page opens the halo through a command",
           [&] {
             rig.reports.erase("halo/boot");
             (void)rig.window("main")->eval(
                 "window.__TARN_IPC__.invoke('open_halo_cockpit', {}).then(function (v) {"
                 "  window.__TARN_IPC__.invoke('report', {key: 'opened', value: v}); });"
                 "window.__TARN_IPC__.invoke('fails', {}).catch(function (e) {"
                 "  window.__TARN_IPC__.invoke('report', {key: 'rejected', value: e}); });");
           },
           [&] { return rig.has("main/opened") && rig.has("main/rejected") && rig.has("halo/boot"); }},
          {"broadcast reaches every page", [&] { (void)rig.platform->emit("tarn://test-event", json::Value{{"n", 7}}); },
           [&] { return rig.has("main/event") && rig.has("halo/event"); }},
          {"navigation off the app is refused",
           [&] { (void)rig.window("main")->eval("window.location.href = 'https://example.com/private/path';"); },
           [&] { return !rig.stderr_lines.empty(); }},
          {"an outside frame is refused too",
           [&] {
             (void)rig.window("main")->eval(
                 "var f = document.createElement('iframe'); f.src = 'https://frame.example.org/x'; document.body.appendChild(f);");
           },
           [&] { return rig.stderr_lines.size() >= 2; }},
          {"a frame cannot reach the shell, not even through the page's document",
           [&] {
             rig.reports.erase("main/boot");
             (void)rig.window("main")->eval(
                 "window.addEventListener('message', function (m) {"
                 "  if (m.data === 'tried') window.__TARN_IPC__.invoke('report', {key: 'frame-tried', value: true}); });"
                 "var f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
                 "f.srcdoc = '<script>var call = JSON.stringify({id: 999, message: JSON.stringify({cmd: \"report\","
                 " args: {key: \"framed\", value: true}})});"
                 " try { parent.document.dispatchEvent(new CustomEvent(\"tarn-bridge-call\", {detail: call})); } catch (e) {}"
                 " document.dispatchEvent(new CustomEvent(\"tarn-bridge-call\", {detail: call}));"
                 " try { window.webkit.messageHandlers.tarn.postMessage(JSON.parse(call).message); } catch (e) {}"
                 " parent.postMessage(\"tried\", \"*\");</script>';"
                 "document.body.appendChild(f);");
           },
           [&] { return rig.has("main/frame-tried"); }},
          {"the page stayed",
           [&] {
             rig.reports.erase("main/boot");
             (void)rig.window("main")->eval("window.__TARN_IPC__.invoke('report', {key: 'href', value: location.href});");
           },
           [&] { return rig.has("main/href"); }},
      });
  ASSERT_EQ(missed, "");
  EXPECT_EQ(rig.reports.count("main/boot"), 0U) << "the refused navigation did not reload the page";
  EXPECT_EQ(rig.reports["halo/boot"]["api"], "http://127.0.0.1:8123");
  EXPECT_EQ(rig.reports["halo/boot"]["token"], "0123456789abcdef");
  EXPECT_EQ(rig.reports["halo/boot"]["halo"], true);
  EXPECT_EQ(rig.reports["halo/boot"]["direct"], false) << "page scripts never see the shell's message port";
  EXPECT_FALSE(rig.has("main/framed")) << "a frame's call reached the shell";
  EXPECT_EQ(rig.reports["halo/boot"]["href"], "tarn://localhost/halo.html");
  EXPECT_TRUE(rig.reports["main/opened"].is_null());
  EXPECT_EQ(rig.reports["main/rejected"], "refused as asked");
  EXPECT_EQ(rig.reports["halo/event"], (json::Value{{"n", 7}}));
  EXPECT_EQ(rig.stderr_lines, (std::vector<std::string>{
                                   "[tarn-desktop] blocked a webview navigation off the app: https://example.com\n",
                                   "[tarn-desktop] blocked a webview navigation off the app: https://frame.example.org\n"}));
  EXPECT_EQ(rig.reports["main/href"], "tarn://localhost/index.html");
}

TEST(GuiPlatform, WindowEventsReachTheSurfaceHandlers) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  const auto missed = run_scenario(
      *rig.platform,
      [&] {
        ASSERT_TRUE(rig.surfaces->create_main_window("http://127.0.0.1:8123").ok());
        ASSERT_TRUE(rig.surfaces->show_or_create(Surface::Halo).ok());
        ASSERT_TRUE(rig.surfaces->show_or_create(Surface::MiniCockpit).ok());
      },
      {
          {"pages boot", nullptr, [&] { return rig.has("halo/boot") && rig.has("cockpit-mini/boot"); }},
          {"moving HALO stores its logical position",
           [&] {
             rig.prefs.log.clear();
             ASSERT_TRUE(rig.window("halo")->set_position({321, 234}).ok());
           },
           [&] { return rig.prefs.halo.position == platform::LogicalPoint{321, 234}; }},
          {"resizing HALO stores its size", [&] { ASSERT_TRUE(rig.window("halo")->set_size({300, 280}).ok()); },
           [&] { return rig.prefs.halo.size == platform::LogicalSize{300, 280}; }},
          {"closing HALO hides it", [&] { ASSERT_TRUE(rig.window("halo")->close().ok()); },
           [&] { return rig.window("halo") && !*rig.window("halo")->is_visible(); }},
          {"closing the mini cockpit destroys it", [&] { ASSERT_TRUE(rig.window("cockpit-mini")->close().ok()); },
           [&] { return rig.window("cockpit-mini") == nullptr; }},
          {"the next open builds it again",
           [&] {
             rig.reports.erase("cockpit-mini/boot");
             ASSERT_TRUE(rig.surfaces->toggle_mini_cockpit_window().ok());
           },
           [&] { return rig.has("cockpit-mini/boot"); }},
          {"an unbooted HALO page is reloaded when shown again",
           [&] {
             rig.reports.erase("halo/boot");
             ASSERT_TRUE(rig.surfaces->show_or_create_halo_window().ok());
           },
           [&] { return rig.has("halo/boot"); }},
          {"the recovery script reloads the unbooted page it is given and leaves a booted one",
           [&] {
             rig.reports.erase("halo/boot");
             rig.reports.erase("cockpit-mini/boot");
             auto mini = rig.window("cockpit-mini");
             (void)mini->eval("window.__kept = 'still here';");
             (void)mini->eval(std::string(surfaces::kRecoveryScript));
             (void)rig.window("halo")->eval(std::string(surfaces::kRecoveryScript));
           },
           [&] { return rig.has("halo/boot"); }},
          {"the booted page answers from the same document",
           [&] {
             (void)rig.window("cockpit-mini")
                 ->eval("window.__TARN_IPC__.invoke('report', {key: 'kept', value: window.__kept || null});");
           },
           [&] { return rig.has("cockpit-mini/kept"); }},
      });
  ASSERT_EQ(missed, "");
  auto halo = rig.window("halo");
  EXPECT_TRUE(*halo->is_visible());
  auto monitors = halo->available_monitors();
  ASSERT_TRUE(monitors.ok());
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ(monitors->front().size, (platform::PhysicalSize{1920, 1080}));
  EXPECT_EQ(rig.reports["cockpit-mini/kept"], "still here");
  EXPECT_FALSE(rig.has("cockpit-mini/boot")) << "the booted page was reloaded";
}

// A companion's see-through parts let clicks through to the window below; its painted parts
// take them.
TEST(GuiPlatform, AClickOnACompanionsTransparentPartReachesTheWindowBelow) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  platform::PhysicalPoint companion{};
  auto click_at = [&](int dx, int dy) {
    const std::string x = std::to_string(companion.x + dx), y = std::to_string(companion.y + dy);
    ASSERT_TRUE(rig.platform->spawn_detached({"/usr/bin/xdotool", "mousemove", "--sync", x, y, "click", "1"}).ok());
  };
  const auto missed = run_scenario(
      *rig.platform,
      [&] {
        ASSERT_TRUE(rig.surfaces->create_main_window("http://127.0.0.1:8123").ok());
        ASSERT_TRUE(rig.surfaces->show_or_create(Surface::MiniCockpit).ok());
      },
      {
          {"pages boot", nullptr, [&] { return rig.has("main/boot") && rig.has("cockpit-mini/boot"); }},
          {"the companion sits over the main window",
           [&] {
             ASSERT_TRUE(rig.window("main")->set_position({100, 100}).ok());
             ASSERT_TRUE(rig.window("cockpit-mini")->set_position({300, 300}).ok());
           },
           [&] {
             auto at = rig.window("cockpit-mini")->outer_position();
             if (!at || at->x != 300 || at->y != 300) return false;
             companion = *at;
             return true;
           }},
          {"a click on its painted block stays with it", [&] { click_at(20, 20); },
           [&] { return rig.has("cockpit-mini/click"); }},
          {"a click beside the block goes through to the main window", [&] { click_at(200, 20); },
           [&] { return rig.has("main/click"); }},
      });
  ASSERT_EQ(missed, "");
  EXPECT_EQ(rig.reports["cockpit-mini/click"], (json::Value{{"x", 20}, {"y", 20}})) << "the companion took only the first click";
}

TEST(GuiPlatform, CommandsRunOneAtATimeEvenAcrossNestedMainLoops) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  const auto missed = run_scenario(
      *rig.platform, [&] { ASSERT_TRUE(rig.surfaces->create_main_window("http://127.0.0.1:8123").ok()); },
      {{"page boots", nullptr, [&] { return rig.has("main/boot"); }},
       {"twenty overlapping clipboard reads",
        [&] {
          (void)rig.window("main")->eval(
              "var calls = []; for (var i = 0; i < 20; i++) calls.push(window.__TARN_IPC__.invoke('read_clipboard', {}));"
              "Promise.all(calls).then(function (v) { window.__TARN_IPC__.invoke('report', {key: 'reads', value: v.length}); });");
        },
        [&] { return rig.has("main/reads"); }}});
  ASSERT_EQ(missed, "");
  EXPECT_EQ(rig.reports["main/reads"], 20);
  ASSERT_EQ(rig.trace.size(), 40U);
  for (std::size_t i = 0; i < rig.trace.size(); ++i) {
    EXPECT_EQ(rig.trace[i], i % 2 == 0 ? "enter" : "leave") << "call " << i / 2 << " overlapped another";
  }
}

// A command that answers later from another thread leaves the bridge free: the page's next
// call answers first, the late answer reaches the page once, and one whose page was closed
// meanwhile is dropped without harm.
TEST(GuiPlatform, ALateAnswerComesFromAnotherThreadWhileTheBridgeStaysFree) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  std::vector<std::thread> workers;
  const auto answer_from_a_thread = [&](std::size_t index, const char* text) {
    workers.emplace_back([reply = rig.kept.at(index), text] {
      reply.send(json::Value(text));
      reply.send(json::Value("a second answer"));
    });
  };
  const auto missed = run_scenario(
      *rig.platform, [&] { ASSERT_TRUE(rig.surfaces->create_main_window("http://127.0.0.1:8123").ok()); },
      {{"page boots", [&] { ASSERT_TRUE(rig.surfaces->prewarm(Surface::Halo, "http://127.0.0.1:8123").ok()); },
        [&] { return rig.has("main/boot") && rig.has("halo/boot"); }},
       {"a late call, then another",
        [&] {
          (void)rig.window("main")->eval(
              "var ipc = window.__TARN_IPC__, n = 0;"
              "ipc.invoke('later', {}).then(function (v) { n++; ipc.invoke('report', {key: 'late', value: [v, n]}); });"
              "ipc.invoke('report', {key: 'meanwhile', value: true});");
        },
        [&] { return rig.has("main/meanwhile") && rig.kept.size() == 1; }},
       {"the answer from a worker thread", [&] { answer_from_a_thread(0, "inspected"); }, [&] { return rig.has("main/late"); }},
       {"a late call from a page that then closes",
        [&] { (void)rig.window("halo")->eval("window.__TARN_IPC__.invoke('later', {});"); },
        [&] { return rig.kept.size() == 2; }},
       {"its answer comes after the window went",
        [&] {
          ASSERT_TRUE(rig.window("halo")->destroy().ok());
          answer_from_a_thread(1, "nobody listens");
          rig.reports.erase("main/meanwhile");
        },
        [&] { return rig.kept[1].answered() && rig.platform->find_window("halo") == nullptr; }},
       {"the bridge still answers",
        [&] { (void)rig.window("main")->eval("window.__TARN_IPC__.invoke('report', {key: 'meanwhile', value: 2});"); },
        [&] { return rig.has("main/meanwhile"); }}});
  for (auto& w : workers) w.join();
  ASSERT_EQ(missed, "");
  EXPECT_EQ(rig.reports["main/late"], json::Value::array({"inspected", 1}));
  EXPECT_EQ(rig.reports["main/meanwhile"], 2);
}

TEST(GuiPlatform, NotificationsReachTheSessionsNotificationService) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  json::Value answer;
  const auto missed = run_scenario(*rig.platform, nullptr,
                                   {{"post", [&] { answer = desktop::send_native_notification(*rig.platform, " Budget at 80% ", "spend"); },
                                     nullptr}});
  ASSERT_EQ(missed, "");
  EXPECT_EQ(answer["status"], "posted_local") << json::write_compact(answer);
}

TEST(GuiPlatform, AGlobalShortcutPressedOnTheDisplayCallsItsHandler) {
  GuiRig rig;
  ASSERT_TRUE(rig.init());
  int presses = 0;
  const auto missed = run_scenario(
      *rig.platform,
      [&] {
        auto r = rig.platform->register_shortcut("Super+Shift+H", [&](platform::ShortcutState) { ++presses; });
        ASSERT_TRUE(r.ok()) << r.error();
      },
      {{"press with xdotool",
        [&] { ASSERT_TRUE(rig.platform->spawn_detached({"/usr/bin/xdotool", "key", "--clearmodifiers", "super+shift+h"}).ok()); },
        [&] { return presses >= 1; }}});
  ASSERT_EQ(missed, "");
  GuiRig second;
  ASSERT_TRUE(second.init());
  EXPECT_FALSE(second.platform->register_shortcut("Ctrl+Shift+Q+", [](platform::ShortcutState) {}).ok());
}

}  // namespace
}  // namespace tarn
