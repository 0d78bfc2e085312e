// End to end through WebKitWebDriver: the desktop program's pages call native commands
// through the bridge, and their answers and effects are checked from inside the pages.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <httplib.h>

#include "json/json.hpp"
#include "proc_helpers.hpp"
#include "wait.hpp"
#include "webdriver_client.hpp"

extern char** environ;

namespace tarn {
namespace {

using gui_testing::eventually;

// The driver process, stopped by its owner. A program the driver started and did not end with
// the session is stopped first: orphaned, it would keep the test's output open.
struct Driver {
  pid_t pid = -1;
  ~Driver() {
    if (pid > 0) {
      for (pid_t program : gui_testing::children_of(pid)) {
        ::kill(program, SIGTERM);
        if (!eventually([&] { return !gui_testing::running(program); }, 10)) ::kill(program, SIGKILL);
      }
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

using gui_testing::free_port;
using gui_testing::WebDriverSession;

TEST(WebDriverEndToEnd, PagesCallNativeCommandsThroughTheBridge) {
  const int port = free_port();
  ASSERT_GT(port, 0);
  Driver driver;
  const std::string port_arg = "--port=" + std::to_string(port);
  char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
  ASSERT_EQ(::posix_spawnp(&driver.pid, "WebKitWebDriver", nullptr, nullptr, argv, environ), 0)
      << "WebKitWebDriver (Debian package webkit2gtk-driver) is needed";
  WebDriverSession wd(port);
  ASSERT_TRUE(eventually([&] { return wd.ready(); }));
  // A base where nothing listens, never the production port a user's running app may hold.
  const std::string api_base = "http://127.0.0.1:" + std::to_string(free_port());
  ASSERT_TRUE(wd.start(TARN_PREVIEW_BINARY, json::Value::array({"--automation", "--api-base", api_base})));

  // The main window and the five companions prewarmed hidden, plus the session's own context.
  ASSERT_TRUE(eventually([&] { return wd.call("GET", "/window/handles").size() >= 7; }));
  ASSERT_TRUE(wd.switch_to("tarn://localhost/halo.html"));
  EXPECT_EQ(wd.run("done([window.__TARN_API_BASE, !!window.__TARN_HALO_WINDOW__, !!window.__TARN_COCKPIT_WINDOW__,"
                   " !!window.__TARN_GHOST_WINDOW__]);"),
            (json::Value{api_base, true, true, false}));
  EXPECT_EQ(wd.run("window.__TARN_IPC__.window.isVisible().then(done);"), false) << "prewarmed hidden";

  ASSERT_TRUE(wd.switch_to("tarn://localhost/index.html"));
  EXPECT_EQ(wd.invoke("open_halo_cockpit", json::Value::object()), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(wd.invoke("resize_cockpit", json::Value::object()),
            (json::Value{{"error", "command resize_cockpit missing required key height"}}));
  EXPECT_EQ(wd.invoke("Show_Main_Window", json::Value::object()),
            (json::Value{{"error", "Command Show_Main_Window not found"}}));
  EXPECT_EQ(wd.invoke("send_native_notification", {{"title", "   "}}),
            (json::Value{{"ok",
                          {{"detail", "Native desktop notification requires a non-empty title."},
                           {"ok", false},
                           {"status", "invalid_payload"}}}}));
  EXPECT_EQ(wd.invoke("open_external_url", {{"url", "mailto:a@b.c"}}),
            (json::Value{{"error", "Only http/https URLs can be opened."}}));

  // The pages reach the notification service only through the shell's own command.
  ASSERT_TRUE(wd.switch_to("tarn://localhost/ghost.html"));
  EXPECT_EQ(wd.invoke("plugin:notification|notify", {{"title", "x"}}),
            (json::Value{{"error", "Command plugin:notification|notify not found"}}));
  EXPECT_EQ(wd.invoke("send_native_notification", {{"title", "Budget"}})["ok"]["status"], "posted_local");

  ASSERT_TRUE(wd.switch_to("tarn://localhost/halo.html"));
  EXPECT_EQ(wd.run("window.__TARN_IPC__.window.isVisible().then(done);"), true) << "opened by the dashboard's call";
  const auto shot = wd.call("GET", "/screenshot");
  EXPECT_TRUE(shot.is_string() && shot.get<std::string>().size() > 100) << "a screenshot of the HALO page";
  wd.call("DELETE", "");
}

}  // namespace
}  // namespace tarn
