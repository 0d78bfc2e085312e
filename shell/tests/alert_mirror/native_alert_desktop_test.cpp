// The background promise as a user meets it: the main window closed to the tray, no page on
// screen, a coding agent's call refused by the budget, and the desktop says so once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "../gui/isolation.hpp"
#include "../gui/proc_helpers.hpp"
#include "../gui/tool_output.hpp"
#include "../gui/wait.hpp"
#include "json/json.hpp"

extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;
using gui_testing::eventually;
using gui_testing::output_of;

struct Child {
  pid_t pid = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

void start(Child& child, const std::vector<std::string>& argv, const std::vector<std::string>& extra, const fs::path& log) {
  child.pid = gui_testing::spawn_logged(argv, extra, log);
  ASSERT_GT(child.pid, 0) << argv[0];
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The stored settings the user would have made on an earlier run: enforcement on with a tiny
// budget, one provider switched off, background monitoring on.
void prepare_settings(const fs::path& db, const fs::path& log) {
  const std::string token(64, 'd');
  Child backend;
  start(backend, {TARN_BACKEND_BINARY, "--bind-host", "127.0.0.1", "--bind-port", "0", "--db-path", db.string()},
        {"TARN_LOCAL_TOKEN=" + token}, log);
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = read_file(log);
    return std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
  }, 30)) << out;
  httplib::Client c("127.0.0.1", std::stoi(m[1]));
  const httplib::Headers h{{"X-Tarn-Local-Token", token}};
  auto got = c.Get("/settings", h);
  ASSERT_TRUE(got && got->status == 200);
  const auto rev = json::parse(got->body)->at("limits_revision");
  const json::Value change{{"budget_enforcement_enabled", true},
                           {"budget_limit", 0.01},
                           {"warning_limit", 0.01},
                           {"expected_limits_revision", rev},
                           {"provider_killswitches", {{"anthropic", true}}},
                           {"background_monitoring", true}};
  auto saved = c.Post("/settings", h, json::write_compact(change), "application/json");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  backend.stop();
}

TEST(NativeAlertDesktop, ARefusedCallWhileHiddenReachesTheNotificationDaemonOnce) {
  std::string tmpl = "/tmp/tarn-native-alert-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path home = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{home};
  // An isolated copy of the program (own ports, sockets and data folder), beside a stand-in
  // for the user's own running copy.
  gui_testing::RunningAppStandIn user_app{TARN_APP_IDENTIFIER};
  const std::string name = gui_testing::isolated_name("native-alert");
  const fs::path data = home / "data" / gui_testing::isolated_identifier(TARN_APP_IDENTIFIER, name);
  fs::create_directories(data);
  prepare_settings(data / "tarn.db", home / "prepare.out");
  if (HasFatalFailure()) return;

  // Every Notify call that reaches the session's notification service.
  Child monitor;
  const fs::path bus_log = home / "notify.log";
  start(monitor, {"dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"}, {}, bus_log);
  ASSERT_TRUE(eventually([&] { return read_file(bus_log).find("NameAcquired") != std::string::npos; }, 30)) << read_file(bus_log);

  // A panel with a tray area, so closing the main window hides it there.
  Child tray_host;
  const fs::path tray_log = home / "tray-host.out";
  start(tray_host, {TARN_TRAY_HOST_BINARY}, {}, tray_log);
  ASSERT_TRUE(eventually([&] { return read_file(tray_log).find("ready") != std::string::npos; }, 30)) << read_file(tray_log);

  Child app;
  const fs::path launcher = data / "launcher.log";
  start(app, {TARN_APP_BINARY},
        {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
         "TARN_ISOLATED_IDENTITY=" + name},
        home / "app.out");
  ASSERT_TRUE(eventually([&] { return read_file(launcher).find("Background monitoring turned on.") != std::string::npos; }))
      << read_file(launcher) << read_file(home / "app.out");
  // The tray exists only once startup completed; a close before it finds no tray to hide in.
  ASSERT_TRUE(eventually([&] { return read_file(launcher).find("Desktop shell startup completed.") != std::string::npos; }))
      << read_file(launcher);
  const std::string main = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor$"});
  ASSERT_FALSE(main.empty());
  output_of({"xdotool", "windowactivate", "--sync", main.substr(0, main.find('\n')), "key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(eventually([&] { return read_file(launcher).find("Main window hidden to tray.") != std::string::npos; }))
      << read_file(launcher);
  ASSERT_TRUE(output_of({"xdotool", "search", "--onlyvisible", "--name", "^Tarn-Monitor$"}).empty());

  std::smatch m;
  const std::string log_text = read_file(launcher);
  ASSERT_TRUE(std::regex_search(log_text, m, std::regex("Backend reported healthy on port ([0-9]+)\\.")));
  httplib::Client proxy("127.0.0.1", std::stoi(m[1]));
  const std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"max_tokens":100000})";
  const httplib::Headers auth{{"Authorization", "Bearer sk-test"}};
  const std::int64_t refused_at = wall_ms();
  for (int i = 0; i < 5; ++i) {
    auto r = proxy.Post("/proxy/openai/v1/chat/completions", auth, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << r->body;
  }
  // A refusal of another kind afterwards: once its notification is there, every budget refusal
  // before it has been handled.
  auto marker = proxy.Post("/proxy/anthropic/v1/messages", auth,
                           R"({"model":"claude-3-5-haiku-latest","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
                           "application/json");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->status, 403) << marker->body;
  // Three notifications: the first hide to the tray says where the window went, then the two alerts.
  ASSERT_TRUE(eventually([&] { return count(read_file(bus_log), "member=Notify") >= 3; }, 60))
      << read_file(bus_log) << read_file(launcher);
  const std::string notes = read_file(bus_log);
  EXPECT_EQ(count(notes, "member=Notify"), 3u) << notes;
  EXPECT_EQ(count(notes, "string \"Tarn-Monitor is still running\""), 1u) << notes;
  // Nothing was spent yet: each call alone would have crossed the limit, which is not reached.
  EXPECT_EQ(count(notes, "string \"Tarn: request blocked\""), 1u) << notes;
  EXPECT_EQ(count(notes, "string \"Tarn: enforcement active\""), 1u) << notes;
  EXPECT_NE(notes.find("Global monthly budget limit of $0.01"), std::string::npos) << notes;

  // dbus-monitor stamps each message with the bus's receive time (seconds with microseconds).
  std::smatch t;
  ASSERT_TRUE(std::regex_search(notes, t, std::regex(R"(method call time=([0-9]+)\.([0-9]{6}).*member=Notify)")));
  const std::int64_t notified_at = std::stoll(t[1]) * 1000 + std::stoll(t[2]) / 1000;
  std::printf("refused proxied call to the notification daemon: %lld ms\n", static_cast<long long>(notified_at - refused_at));
}

}  // namespace
}  // namespace tarn
