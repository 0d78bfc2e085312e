#pragma once
// A small WebKitWebDriver client for the desktop tests: a free loopback port for the driver and
// the session calls the tests use, answers as JSON.
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <httplib.h>

#include "json/json.hpp"

namespace tarn::gui_testing {

inline int free_port() {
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

// Starts WebKitWebDriver on `port` with exactly the environment `env` ("KEY=value" entries);
// its pid, or -1 when it could not be started.
inline pid_t spawn_webdriver(int port, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string port_arg = "--port=" + std::to_string(port);
  char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
  pid_t pid = -1;
  return ::posix_spawnp(&pid, "WebKitWebDriver", nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

// One session; `id` is empty until start() succeeds.
class WebDriverSession {
 public:
  explicit WebDriverSession(int port) : http_("127.0.0.1", port) { http_.set_read_timeout(60, 0); }

  json::Value call(const char* method, const std::string& path, const json::Value& body = json::Value::object()) {
    const std::string url = "/session/" + id + path;
    httplib::Result r = std::string(method) == "GET"      ? http_.Get(url.c_str())
                        : std::string(method) == "DELETE" ? http_.Delete(url.c_str())
                                                          : http_.Post(url.c_str(), json::write_compact(body), "application/json");
    if (!r) return json::Value{{"error", "no answer"}};
    auto parsed = json::parse(r->body);
    return parsed ? parsed->value("value", json::Value()) : json::Value{{"error", r->body}};
  }
  bool ready() {
    auto r = http_.Get("/status");
    return r && r->status == 200;
  }
  // Opens a session on `binary`, started by the driver with `args`.
  bool start(const std::string& binary, const json::Value& args = json::Value::array()) {
    const json::Value caps{
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto r = http_.Post("/session", json::write_compact(caps), "application/json");
    if (!r) return false;
    auto parsed = json::parse(r->body);
    if (!parsed) return false;
    id = (*parsed)["value"].value("sessionId", "");
    return !id.empty();
  }
  json::Value sync(const std::string& body) {
    return call("POST", "/execute/sync", json::Value{{"script", body}, {"args", json::Value::array()}});
  }
  // Runs `body` as an async script with `done` as its callback.
  json::Value run(const std::string& body) {
    return call("POST", "/execute/async",
                json::Value{{"script", "var done = arguments[arguments.length - 1];" + body}, {"args", json::Value::array()}});
  }
  // Calls a native command from inside the current page: {"ok": answer} or {"error": text}.
  json::Value invoke(const std::string& cmd, const json::Value& args) {
    return run("window.__TARN_IPC__.invoke(" + json::write_compact(json::Value(cmd)) + ", " + json::write_compact(args) +
               ").then(function (v) { done({ ok: v }); }, function (e) { done({ error: String(e) }); });");
  }
  // Switches to the first window whose address starts with `url`; false when none does.
  bool switch_to(const std::string& url) {
    for (const auto& handle : call("GET", "/window/handles")) {
      call("POST", "/window", json::Value{{"handle", handle}});
      const auto at = call("GET", "/url");
      if (at.is_string() && at.get<std::string>().rfind(url, 0) == 0) return true;
    }
    return false;
  }

  std::string id;

 private:
  httplib::Client http_;
};

}  // namespace tarn::gui_testing
