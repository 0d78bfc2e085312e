// The companion pages inside the real program: the cockpit asks the shell for a new window size
// when its visual form changes, and the HALO's gauge choice is saved and comes back after a
// restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "isolation.hpp"
#include "proc_helpers.hpp"
#include "wait.hpp"
#include "webdriver_client.hpp"


namespace tarn {
namespace {

namespace fs = std::filesystem;
using gui_testing::children_of;
using gui_testing::eventually;
using gui_testing::read_file;
using gui_testing::running;
using gui_testing::free_port;
using gui_testing::WebDriverSession;

// Asks every program the driver started to quit as a log-out would, and waits for it.
void quit_programs(pid_t driver) {
  for (pid_t app : children_of(driver)) {
    ::kill(app, SIGTERM);
    eventually([&] { return !running(app); }, 30);
  }
}

class DesktopCompanions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarn-companions-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    std::vector<std::string> env_text = gui_testing::environment_in(home, name);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    port = free_port();
    ASSERT_GT(port, 0);
    const std::string port_arg = "--port=" + std::to_string(port);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
    ASSERT_EQ(::posix_spawnp(&driver, "WebKitWebDriver", nullptr, nullptr, argv, env.data()), 0);
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(eventually([&] { return session->ready(); }));
  }

  void TearDown() override {
    if (driver > 0) {
      quit_programs(driver);
      ::kill(driver, SIGTERM);
      ::waitpid(driver, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // Starts the program and waits until its companions exist.
  void start_program() {
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(session->start(TARN_AUTOMATED_BINARY));
    ASSERT_TRUE(eventually([&] { return read_file(log()).find("Desktop shell startup completed.") != std::string::npos; }))
        << read_file(log());
    ASSERT_TRUE(eventually([&] { return session->switch_to("tarn://localhost/index.html"); }));
  }

  fs::path data() const { return home / "data" / gui_testing::isolated_identifier(TARN_APP_IDENTIFIER, name); }
  fs::path log() const { return data() / "launcher.log"; }

  // An isolated copy of the program, beside a stand-in for the user's own running copy.
  gui_testing::RunningAppStandIn user_app{TARN_APP_IDENTIFIER};
  const std::string name = gui_testing::isolated_name("companions");
  fs::path home;
  int port = 0;
  pid_t driver = -1;
  std::unique_ptr<WebDriverSession> session;
};

const char* kInnerSize =
    "var w = window.__TARN_IPC__.window; Promise.all([w.innerSize(), w.scaleFactor()]).then(function (a) {"
    " done([Math.round(a[0].width / a[1]), Math.round(a[0].height / a[1])]); });";

TEST_F(DesktopCompanions, TheCockpitResizesItsWindowWhenItsFormChanges) {
  start_program();
  WebDriverSession& wd = *session;
  ASSERT_EQ(wd.invoke("open_detached_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/cockpit.html"); }));
  ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[data-testid=cockpit]');") == true; }));
  // The window opens at the shell's default 760 x 430 and the default form asks for 690 x 340:
  // a fixed-size window must shrink as well as grow (horizon is 920 x 300).
  const auto size_is = [&](int w, int h) {
    const json::Value got = wd.run(kInnerSize);
    return got.is_array() && got[0] == w && got[1] == h;
  };
  EXPECT_TRUE(eventually([&] { return size_is(690, 340); }, 30)) << wd.run(kInnerSize);
  const auto choose = [&](const char* form) {
    wd.sync(std::string("Array.from(document.querySelectorAll('button')).find(function (b) { return b.textContent === '") +
            form + "'; }).click();");
  };
  choose("Horizon");
  EXPECT_TRUE(eventually([&] { return size_is(920, 300); }, 30)) << wd.run(kInnerSize);
  EXPECT_TRUE(eventually([&] {
    const auto shared = json::parse(read_file(data() / "cockpit_display_prefs.json"));
    return shared && shared->value("fullVisualForm", json::Value()) == "horizon";
  })) << "the form change is stored for the other windows: " << read_file(data() / "cockpit_display_prefs.json");
  choose("Aura");
  EXPECT_TRUE(eventually([&] { return size_is(640, 350); }, 30)) << wd.run(kInnerSize);
}

// The mini cockpit is a window of its own: when the full cockpit hands over to it, the open
// mini takes the full cockpit's form through the shared display preferences, without being
// reloaded, and asks the shell for the width that form needs.
TEST_F(DesktopCompanions, TheOpenMiniCockpitFollowsTheFullCockpitsForm) {
  start_program();
  WebDriverSession& wd = *session;
  ASSERT_EQ(wd.invoke("open_mini_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/cockpit-mini.html"); }));
  const auto mini_form = [&] {
    return wd.sync("var m = document.querySelector('[data-testid=mini]'); return m ? m.getAttribute('data-form') : null;");
  };
  ASSERT_TRUE(eventually([&] { return mini_form() == "default"; })) << mini_form();
  wd.sync("window.__sameMiniPage = true;");
  ASSERT_EQ(wd.invoke("open_detached_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));

  const auto hand_over = [&](const char* label, const char* form) {
    ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/cockpit.html"); }));
    ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[data-testid=cockpit]');") == true; }));
    wd.sync(std::string("Array.from(document.querySelectorAll('.form-switch button')).find(function (b) {"
                        " return b.textContent === '") + label + "'; }).click();");
    ASSERT_TRUE(eventually([&] {
      return wd.sync("return document.querySelector('[data-testid=cockpit]').getAttribute('data-form');") == form;
    }));
    const auto clicked = std::chrono::steady_clock::now();
    wd.sync("document.querySelector('button[title=\"Switch to Mini cockpit\"]').click();");
    ASSERT_TRUE(wd.switch_to("tarn://localhost/cockpit-mini.html"));
    const bool followed = eventually([&] { return mini_form() == form; }, 30);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
    EXPECT_TRUE(followed) << "the mini still shows " << mini_form();
    if (followed) {
      std::cout << "[ figure ] mini cockpit showed the " << form << " form " << took.count()
                << " ms after the full cockpit's hand-over (polled every 100 ms)\n";
    }
    EXPECT_EQ(wd.sync("return window.__sameMiniPage === true;"), true) << "the mini page was reloaded, not updated";
    // The window takes the width the mini computed for its new content.
    EXPECT_TRUE(eventually([&] {
      const json::Value size = wd.run(kInnerSize);
      const json::Value want = wd.sync("return Number(document.querySelector('[data-testid=mini]').getAttribute('data-width'));");
      return size.is_array() && want.is_number() && std::abs(size[0].get<double>() - want.get<double>()) <= 1;
    }, 30)) << wd.run(kInnerSize);
    EXPECT_TRUE(eventually([&] {
      const auto shared = json::parse(read_file(data() / "cockpit_display_prefs.json"));
      return shared && shared->value("miniVisualForm", json::Value()) == form;
    })) << read_file(data() / "cockpit_display_prefs.json");
  };
  hand_over("Horizon", "horizon");
  // Back to the full cockpit from the mini, and a second hand-over: the mini follows again.
  wd.sync("document.querySelector('button[title^=\"Open Full Detached Cockpit\"]').click();");
  hand_over("Prism", "prism");
}

TEST_F(DesktopCompanions, TheHaloGaugeChoiceSurvivesARestart) {
  start_program();
  {
    WebDriverSession& wd = *session;
    ASSERT_EQ(wd.invoke("toggle_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
    ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/halo.html"); }));
    ASSERT_TRUE(eventually([&] { return wd.sync("return document.querySelectorAll('[data-ring]').length;") == 1; }))
        << wd.sync("return document.body.innerHTML;");
    wd.sync("document.querySelector('.halo-gauge').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));");
    ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[role=menu]');") == true; }));
    wd.sync("Array.from(document.querySelectorAll('[role=menu] button')).find(function (b) { return b.textContent === '3'; }).click();");
    wd.sync("Array.from(document.querySelectorAll('[role=menu] button')).find(function (b) { return b.textContent === 'DEFCON'; }).click();");
    ASSERT_TRUE(eventually([&] {
      const auto stored = json::parse(read_file(data() / "halo_prefs.json"));
      return stored && stored->value("gaugeCount", json::Value()) == 3 &&
             (*stored)["gauges"][0].value("option", json::Value()) == "defcon";
    })) << read_file(data() / "halo_prefs.json");
  }
  quit_programs(driver);
  session->call("DELETE", "");

  start_program();
  WebDriverSession& again = *session;
  ASSERT_EQ(again.invoke("toggle_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return again.switch_to("tarn://localhost/halo.html"); }));
  EXPECT_TRUE(eventually([&] { return again.sync("return document.querySelectorAll('[data-ring]').length;") == 3; }))
      << read_file(data() / "halo_prefs.json");
  EXPECT_TRUE(eventually([&] {
    return again.sync("var s = document.querySelector('[data-testid=halo-status]'); return !!s && /^(D[1-5]|SYNC|OFFLINE)/.test(s.textContent);") == true;
  }));
}

}  // namespace
}  // namespace tarn
