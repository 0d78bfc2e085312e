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
#include "wait.hpp"

extern char** environ;

namespace tarn {
namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The driver process, stopped by its owner.
struct Driver {
  pid_t pid = -1;
  ~Driver() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

class WebDriverSession {
 public:
  explicit WebDriverSession(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(60, 0); }

  json::Value call(const char* method, const std::string& path, const json::Value& body = json::Value::object()) {
    const std::string url = path.empty() ? "/session/" + id : "/session/" + id + path;
    httplib::Result r = std::string(method) == "GET"      ? http_.Get(url.c_str())
                        : std::string(method) == "DELETE" ? http_.Delete(url.c_str())
                                                          : http_.Post(url.c_str(), json::write_compact(body), "application/json");
    if (!r) return json::Value{{"error", "no answer"}};
    auto parsed = json::parse(r->body);
    return parsed ? parsed->value("value", json::Value()) : json::Value{{"error", r->body}};
  }
  bool start(const std::string& binary) {
    const json::Value caps{{"capabilities",
                            {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
    auto r = http_.Post("/session", json::write_compact(caps), "application/json");
    if (!r) return false;
    auto parsed = json::parse(r->body);
    if (!parsed) return false;
    id = (*parsed)["value"].value("sessionId", "");
    return !id.empty();
  }
  bool ready() {
    auto r = http_.Get("/status");
    return r && r->status == 200;
  }
  // Runs `body` as an async script whose last argument is the callback.
  json::Value run(const std::string& body) {
    return call("POST", "/execute/async", json::Value{{"script", "var done = arguments[arguments.length - 1];" + body}, {"args", json::Value::array()}});
  }
  // Switches to the window showing `url`; false when none does.
  bool switch_to(const std::string& url) {
    for (const auto& handle : call("GET", "/window/handles")) {
      call("POST", "/window", json::Value{{"handle", handle}});
      if (call("GET", "/url") == url) return true;
    }
    return false;
  }

  std::string id;

 private:
  httplib::Client http_;
};

using gui_testing::eventually;

constexpr const char* kInvoke =
    "window.__TARN_IPC__.invoke(%CMD%, %ARGS%).then(function (v) { done({ ok: v }); },"
    " function (e) { done({ error: String(e) }); });";

std::string invoke(const std::string& cmd, const json::Value& args) {
  std::string s = kInvoke;
  s.replace(s.find("%CMD%"), 5, json::write_compact(json::Value(cmd)));
  s.replace(s.find("%ARGS%"), 6, json::write_compact(args));
  return s;
}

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
  ASSERT_TRUE(wd.start(TARN_PREVIEW_BINARY));

  // The main window and the five companions prewarmed hidden, plus the session's own context.
  ASSERT_TRUE(eventually([&] { return wd.call("GET", "/window/handles").size() >= 7; }));
  ASSERT_TRUE(wd.switch_to("tarn://localhost/halo.html"));
  EXPECT_EQ(wd.run("done([window.__TARN_API_BASE, !!window.__TARN_HALO_WINDOW__, !!window.__TARN_COCKPIT_WINDOW__,"
                   " !!window.__TARN_GHOST_WINDOW__]);"),
            (json::Value{"http://127.0.0.1:8000", true, true, false}));
  EXPECT_EQ(wd.run("window.__TARN_IPC__.window.isVisible().then(done);"), false) << "prewarmed hidden";

  ASSERT_TRUE(wd.switch_to("tarn://localhost/index.html"));
  EXPECT_EQ(wd.run(invoke("open_halo_cockpit", json::Value::object())), (json::Value{{"ok", nullptr}}));
  EXPECT_EQ(wd.run(invoke("resize_cockpit", json::Value::object())),
            (json::Value{{"error", "command resize_cockpit missing required key height"}}));
  EXPECT_EQ(wd.run(invoke("Show_Main_Window", json::Value::object())),
            (json::Value{{"error", "Command Show_Main_Window not found"}}));
  EXPECT_EQ(wd.run(invoke("send_native_notification", {{"title", "   "}})),
            (json::Value{{"ok",
                          {{"detail", "Native desktop notification requires a non-empty title."},
                           {"ok", false},
                           {"status", "invalid_payload"}}}}));
  EXPECT_EQ(wd.run(invoke("open_external_url", {{"url", "mailto:a@b.c"}})),
            (json::Value{{"error", "Only http/https URLs can be opened."}}));

  // The pages reach the notification service only through the shell's own command.
  ASSERT_TRUE(wd.switch_to("tarn://localhost/ghost.html"));
  EXPECT_EQ(wd.run(invoke("plugin:notification|notify", {{"title", "x"}})),
            (json::Value{{"error", "Command plugin:notification|notify not found"}}));
  EXPECT_EQ(wd.run(invoke("send_native_notification", {{"title", "Budget"}}))["ok"]["status"], "posted_local");

  ASSERT_TRUE(wd.switch_to("tarn://localhost/halo.html"));
  EXPECT_EQ(wd.run("window.__TARN_IPC__.window.isVisible().then(done);"), true) << "opened by the dashboard's call";
  const auto shot = wd.call("GET", "/screenshot");
  EXPECT_TRUE(shot.is_string() && shot.get<std::string>().size() > 100) << "a screenshot of the HALO page";
  wd.call("DELETE", "");
}

}  // namespace
}  // namespace tarn
