#pragma once
// The real program (with its own backend) started by WebKitWebDriver in a private home, for
// the desktop tests that look at its pages from inside the shell's own engine. The program is
// asked to quit the way a log-out asks it before the driver goes; a backend that outlived it is
// stopped too, so no run leaves a process behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "isolation.hpp"
#include "json/json.hpp"
#include "proc_helpers.hpp"
#include "wait.hpp"
#include "webdriver_client.hpp"

namespace tarn::gui_testing {

class AppSession : public ::testing::Test {
 protected:
  // Variables set (or, with an empty value, removed) for the driver and so for the program.
  std::map<std::string, std::string> env_overrides;

  void SetUp() override {
    char tmpl[] = "/tmp/tarn-app-pages-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    std::vector<std::string> env_text;
    for (auto& e : environment_in(home, name)) {
      const std::string key = e.substr(0, e.find('='));
      if (env_overrides.count(key) == 0) env_text.push_back(e);
    }
    for (const auto& [k, v] : env_overrides)
      if (!v.empty()) env_text.push_back(k + "=" + v);
    const int port = free_port();
    ASSERT_GT(port, 0);
    driver = spawn_webdriver(port, env_text);
    ASSERT_GT(driver, 0) << "WebKitWebDriver (Debian package webkit2gtk-driver) is needed";
    session = std::make_unique<WebDriverSession>(port);
    ASSERT_TRUE(eventually([&] { return session->ready(); }));
  }

  void TearDown() override {
    if (backend > 0) ::kill(backend, SIGCONT);  // a test may have frozen it
    if (driver > 0) {
      for (pid_t app : children_of(driver)) {
        ::kill(app, SIGTERM);
        eventually([&] { return !running(app); }, 30);
      }
      if (backend > 0 && !eventually([&] { return !running(backend); }, 10)) ::kill(backend, SIGKILL);
      ::kill(driver, SIGTERM);
      ::waitpid(driver, nullptr, 0);
    }
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }

  // Starts the program, waits for its startup and for the dashboard's first sync with the
  // backend, and remembers the backend's process and address.
  void start_program() {
    ASSERT_TRUE(session->start(TARN_AUTOMATED_BINARY));
    ASSERT_TRUE(eventually([&] { return read_file(log()).find("Desktop shell startup completed.") != std::string::npos; }))
        << read_file(log());
    const std::string text = read_file(log());
    const std::string spawned = "Backend spawned (pid ";
    const auto at = text.find(spawned);
    ASSERT_NE(at, std::string::npos) << text;
    backend = std::atoi(text.c_str() + at + spawned.size());
    ASSERT_TRUE(eventually([&] { return session->switch_to("tarn://localhost/index.html"); }));
    const json::Value base = session->sync("return window.__TARN_API_BASE;");
    ASSERT_TRUE(base.is_string()) << base;
    api_base = base.get<std::string>();
    api_port = std::atoi(api_base.c_str() + api_base.rfind(':') + 1);
    ASSERT_TRUE(eventually([&] { return synced(); })) << page_text();
  }

  bool synced() {
    return session->sync("var s = document.querySelector('#root [data-testid=sync-status]');"
                         " return !!s && /^Synced \\d/.test(s.innerText);") == true;
  }

  std::string page_text() {
    const json::Value t = session->sync("return document.body ? document.body.innerText : '';");
    return t.is_string() ? t.get<std::string>() : std::string();
  }

  // The backend's answer to a request made from inside the page (which holds the local token).
  json::Value page_fetch(const std::string& path, const std::string& method = "GET", const json::Value& body = json::Value()) {
    const std::string init = body.is_null() ? "{method:'" + method + "'}"
                                            : "{method:'" + method + "', headers:{'Content-Type':'application/json'}, body:" +
                                                  json::write_compact(json::Value(json::write_compact(body))) + "}";
    return session->run("window.fetch(window.__TARN_API_BASE + " + json::write_compact(json::Value(path)) + ", " + init +
                        ").then(function (r) { return r.text().then(function (t) { done({status: r.status, body: t}); }); },"
                        " function (e) { done({error: String(e)}); });");
  }

  std::filesystem::path data() const { return home / "data" / isolated_identifier(TARN_APP_IDENTIFIER, name); }
  std::filesystem::path log() const { return data() / "launcher.log"; }

  RunningAppStandIn user_app{TARN_APP_IDENTIFIER};
  const std::string name = isolated_name("pages");
  std::filesystem::path home;
  pid_t driver = -1;
  pid_t backend = -1;
  std::string api_base;
  int api_port = 0;
  std::unique_ptr<WebDriverSession> session;
};

}  // namespace tarn::gui_testing
