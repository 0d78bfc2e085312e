// The companion pages inside the real program: the cockpit asks the shell for a new window size
// when its visual form changes, the HALO's gauge choice is saved and comes back after a restart,
// the assistant's select boxes read in this engine's own drawing, and HALO's gauge takes the
// clicks made on it in live mode.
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
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <cairo.h>

#include "json/json.hpp"
#include "isolation.hpp"
#include "tool_output.hpp"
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
using gui_testing::output_of;

double luminance(double r, double g, double b) {
  const auto lin = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(r / 255) + 0.7152 * lin(g / 255) + 0.0722 * lin(b / 255);
}

// What a part of the screen looks like: the luminance of its commonest colour (the background)
// and the best contrast any of its pixels makes against it (the text on it). The picture is the
// X server's, so it shows what this engine drew and the compositor put on the screen.
struct Drawn {
  double background = -1;
  double contrast = 0;
};

Drawn drawn_on_screen(int x, int y, int w, int h, const fs::path& scratch) {
  const fs::path file = scratch / "part.png";
  std::error_code ec;
  fs::remove(file, ec);
  (void)output_of({"import", "-window", "root", "-crop",
                   std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
                   "+repage", file.string()});
  if (const char* dir = std::getenv("TARN_GUI_SHOTS")) fs::copy_file(file, fs::path(dir) / "part.png", fs::copy_options::overwrite_existing, ec);
  cairo_surface_t* image = cairo_image_surface_create_from_png(file.c_str());
  Drawn out;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(image);
    const int iw = cairo_image_surface_get_width(image), ih = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* px = cairo_image_surface_get_data(image);
    std::map<uint32_t, int> counts;
    std::vector<double> lums;
    for (int row = 0; row < ih; ++row) {
      for (int col = 0; col < iw; ++col) {
        uint32_t p = 0;
        std::memcpy(&p, px + row * stride + col * 4, 4);
        p &= 0xffffff;
        ++counts[p];
        lums.push_back(luminance((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff));
      }
    }
    if (!counts.empty()) {
      const uint32_t common =
          std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) { return l.second < r.second; })->first;
      out.background = luminance((common >> 16) & 0xff, (common >> 8) & 0xff, common & 0xff);
      for (const double l : lums) {
        out.contrast = std::max(out.contrast, (std::max(l, out.background) + 0.05) / (std::min(l, out.background) + 0.05));
      }
    }
  }
  cairo_surface_destroy(image);
  return out;
}

// The outer geometry of the visible window with this title.
bool window_geometry(const std::string& title, int& x, int& y, int& w, int& h) {
  const std::string ids = output_of({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (ids.empty()) return false;
  const std::string geometry = output_of({"xdotool", "getwindowgeometry", "--shell", ids.substr(0, ids.find('\n'))});
  return std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &x, &y, &w, &h) == 4 && w > 0;
}

// Asks every program the driver started to quit as a log-out would, and waits for it.
void quit_programs(pid_t driver) {
  // The children are listed once and stopped one after another, each with its own wait. The result
  // of that wait is dropped, so a program that outlives it neither fails the test nor keeps the
  // loop from the next one.
  for (pid_t app : children_of(driver)) {
    ::kill(app, SIGTERM);
    eventually([&] { return !running(app); }, 30);
  }
}

// One driver, port and home folder last for a whole test, while the program and its session can be
// replaced. That is what lets a test restart the program and find the files its first run left.
class DesktopCompanions : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarn-companions-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    // env holds only pointers into these strings, so env_text must stay alive and unchanged until
    // the spawn below.
    std::vector<std::string> env_text = gui_testing::environment_in(home, name);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    port = free_port();
    ASSERT_GT(port, 0);
    const std::string port_arg = "--port=" + std::to_string(port);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
    // posix_spawnp returns the error number itself, so 0 is the only success.
    ASSERT_EQ(::posix_spawnp(&driver, "WebKitWebDriver", nullptr, nullptr, argv, env.data()), 0);
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(eventually([&] { return session->ready(); }));
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when driver may still be -1, and kill(-1) would
    // signal every process this user may signal. Programs go before the driver, because orphans
    // get a new parent and could no longer be found as its children.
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
    // A restart needs a fresh client, but it talks to the same driver on the same port.
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(session->start(TARN_AUTOMATED_BINARY));
    ASSERT_TRUE(eventually([&] { return read_file(log()).find("Desktop shell startup completed.") != std::string::npos; }))
        << read_file(log());
    ASSERT_TRUE(eventually([&] { return session->switch_to("tarn://localhost/index.html"); }));
  }

  // Built from the same name that SetUp puts in the environment, so both runs of a restart test
  // share one folder.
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

// Dividing by the scale factor turns physical pixels into logical ones: 1380 x 680 at scale 2
// gives 690 x 340. The answer arrives through a promise, so the script reports it with done.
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
    // An answer that is not an array counts as a wrong size, so the poll simply tries again.
    const json::Value got = wd.run(kInnerSize);
    return got.is_array() && got[0] == w && got[1] == h;
  };
  EXPECT_TRUE(eventually([&] { return size_is(690, 340); }, 30)) << wd.run(kInnerSize);
  // The form must match the button's whole text and goes unescaped into a quoted script string, so
  // it cannot contain an apostrophe.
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
  // From 920 x 300 this form needs a narrower and taller window, so one change tests both
  // directions.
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
    // One ring before the change is the baseline that gives the three rings after the restart
    // their meaning.
    ASSERT_TRUE(eventually([&] { return wd.sync("return document.querySelectorAll('[data-ring]').length;") == 1; }))
        << wd.sync("return document.body.innerHTML;");
    wd.sync("document.querySelector('.halo-gauge').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true }));");
    ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[role=menu]');") == true; }));
    // The next click searches the same menu, so it relies on the menu staying open after this
    // choice.
    wd.sync("Array.from(document.querySelectorAll('[role=menu] button')).find(function (b) { return b.textContent === '3'; }).click();");
    wd.sync("Array.from(document.querySelectorAll('[role=menu] button')).find(function (b) { return b.textContent === 'DEFCON'; }).click();");
    // The program may only be stopped once both choices are on disk, or the restart could read
    // older preferences.
    ASSERT_TRUE(eventually([&] {
      const auto stored = json::parse(read_file(data() / "halo_prefs.json"));
      return stored && stored->value("gaugeCount", json::Value()) == 3 &&
             (*stored)["gauges"][0].value("option", json::Value()) == "defcon";
    })) << read_file(data() / "halo_prefs.json");
  }
  quit_programs(driver);
  session->call("DELETE", "");

  start_program();
  // Taken only after start_program, which destroys the earlier session object.
  WebDriverSession& again = *session;
  ASSERT_EQ(again.invoke("toggle_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return again.switch_to("tarn://localhost/halo.html"); }));
  EXPECT_TRUE(eventually([&] { return again.sync("return document.querySelectorAll('[data-ring]').length;") == 3; }))
      << read_file(data() / "halo_prefs.json");
  // Any of the listed states passes, so the result does not depend on live data: a text starting
  // with D3 matches, one starting with D6 does not.
  EXPECT_TRUE(eventually([&] {
    return again.sync("var s = document.querySelector('[data-testid=halo-status]'); return !!s && /^(D[1-5]|SYNC|OFFLINE)/.test(s.textContent);") == true;
  }));
}

// This engine draws form controls in its own light theme unless the page asks for another: a
// select box with the page's light text on it then reads pale on near-white.
TEST_F(DesktopCompanions, TheAssistantsSelectBoxesReadInTheShellsOwnEngine) {
  start_program();
  WebDriverSession& wd = *session;
  ASSERT_EQ(wd.invoke("open_detached_assistant", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/assistant.html"); }));
  ASSERT_TRUE(eventually([&] { return wd.sync("return document.querySelectorAll('.assistant-runtime select').length;") == 2; }))
      << wd.sync("return document.body.innerHTML;");
  int wx = 0, wy = 0, ww = 0, wh = 0;
  ASSERT_TRUE(eventually([&] { return window_geometry("Tarn Assistant", wx, wy, ww, wh); }));
  for (const char* css : {".assistant-runtime label:nth-child(1) select", ".assistant-foot select"}) {
    const json::Value box = wd.sync(std::string("var r = document.querySelector('") + css +
                                    "').getBoundingClientRect(); return [r.left, r.top, r.width, r.height];");
    ASSERT_TRUE(box.is_array()) << css;
    // Inside the border, where the text lies.
    const int bx = wx + static_cast<int>(box[0].get<double>()) + 3, by = wy + static_cast<int>(box[1].get<double>()) + 3;
    const int bw = static_cast<int>(box[2].get<double>()) - 6, bh = static_cast<int>(box[3].get<double>()) - 6;
    Drawn d;
    // The first pictures may come before the window has painted or while it is still being
    // placed, so the picture is taken again until it reads dark; a light box never does.
    (void)eventually([&] {
      d = drawn_on_screen(bx, by, bw, bh, home);
      return d.background >= 0 && d.background < 0.05 && d.contrast >= 4.5;
    }, 10);
    EXPECT_GE(d.background, 0) << css << ": no picture of it";
    EXPECT_LT(d.background, 0.05) << css << " is drawn light";
    EXPECT_GE(d.contrast, 4.5) << css << ": its text does not stand out from it";
    std::cout << "[ figure ] " << css << ": background luminance " << d.background << ", text contrast " << d.contrast
              << ":1\n";
  }
}

// In live mode the ring is drawn faint; the gauge still takes a click made on it (it stands on
// a disc of its own), while the window's corners outside the disc let clicks through.
TEST_F(DesktopCompanions, HalosGaugeTakesClicksInLiveMode) {
  start_program();
  WebDriverSession& wd = *session;
  ASSERT_EQ(wd.invoke("open_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return wd.switch_to("tarn://localhost/halo.html"); }));
  ASSERT_TRUE(eventually([&] { return wd.sync("return !!document.querySelector('[data-testid=halo-status]');") == true; }));
  wd.sync("window.__presses = 0; document.addEventListener('pointerdown', function () { window.__presses++; }, true);");
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(eventually([&] { return window_geometry("Tarn HALO", x, y, w, h); }));
  // The middle button: a primary press starts a window move (which would take the next click)
  // and the secondary one opens the gauge menu.
  const auto click = [&](int dx, int dy) {
    (void)output_of({"xdotool", "mousemove", "--sync", std::to_string(x + dx), std::to_string(y + dy), "click", "2"});
  };
  // On the outer ring's track at its top, far from the centre's texts.
  click(w / 2, h / 2 - static_cast<int>(98.0 / 240 * h));
  EXPECT_TRUE(eventually([&] { return wd.sync("return window.__presses;") == 1; }, 10))
      << "the click on the ring went through the HALO";
  // A click on a corner, then one on the ring again: clicks arrive in order, so once the second
  // has come, a corner click that reached the HALO would have been counted too.
  click(3, 3);
  click(w / 2, h / 2 - static_cast<int>(98.0 / 240 * h));
  EXPECT_TRUE(eventually([&] { return wd.sync("return window.__presses;") >= 2; }, 10));
  EXPECT_EQ(wd.sync("return window.__presses;"), 2) << "the corner outside the gauge took the click";
}

}  // namespace
}  // namespace tarn
