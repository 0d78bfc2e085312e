// The backend's own HTTP server on a free port: limits, deadlines and the refusal past the
// connection limit, each with a small table of raw requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/event_server.hpp"
#include "http/route_table.hpp"

namespace tarn::backend {
namespace {

int connect_to(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Everything received until the server closes or `wait` passes; `closed` tells which.
std::string read_all(int fd, std::chrono::milliseconds wait, bool* closed) {
  std::string out;
  *closed = false;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class EventServerTest : public ::testing::Test {
 protected:
  void start(EventServerOptions o) {
    routes.get("/x", [](const Request& req, Response& res) {
      res.set_content("x=" + req.get_param_value("q"), "text/plain");
    });
    routes.post("/echo", [](const Request& req, Response& res) { res.set_content(req.body, "text/plain"); });
    server = std::make_unique<EventServer>(routes, o);
    port = server->bind("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }
  std::string exchange(const std::string& bytes, bool* closed, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const int fd = connect_to(port);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out = read_all(fd, wait, closed);
    ::close(fd);
    return out;
  }

  RouteTable routes;
  std::unique_ptr<EventServer> server;
  std::thread thread;
  int port = 0;
};

TEST_F(EventServerTest, RequestsPastALimitAreRefusedAndClosed) {
  EventServerOptions o;
  o.max_head_bytes = 4096;
  o.max_page_body = 100;
  start(o);
  struct Case {
    std::string request;
    const char* status_line;
  } cases[] = {
      {"GET /x?q=a%20b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /x HTTP/1.1\r\nHost: h\r\n" + [] {
         std::string many;
         for (int i = 0; i < 500; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
         return many;
       }() + "\r\n",
       "HTTP/1.1 431 "},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 "},
      {"BREW /x HTCPCP/1.0\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    bool closed = false;
    const std::string answer = exchange(c.request, &closed);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.request.substr(0, 30) << " -> " << answer.substr(0, 200);
    EXPECT_TRUE(closed) << c.status_line;
  }
}

TEST_F(EventServerTest, SlowOrSilentClientsAreCutAtTheDeadlineWhileOthersAreServed) {
  EventServerOptions o;
  o.head_deadline = std::chrono::seconds(1);
  o.page_body_deadline = std::chrono::seconds(1);
  start(o);
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connect_to(port));
    const char* part = i % 2 ? "GET /x HTTP/1.1\r\nHo" : "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n{";
    ::send(slow.back(), part, std::strlen(part), MSG_NOSIGNAL);
  }
  bool closed = false;
  EXPECT_EQ(exchange("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &closed).rfind("HTTP/1.1 200", 0), 0u);
  for (int fd : slow) {
    read_all(fd, std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed) << "a trickling client still holds its connection";
    ::close(fd);
  }
}

TEST_F(EventServerTest, PastTheConnectionLimitAConnectionIsAnswered503) {
  EventServerOptions o;
  o.max_connections = 3;
  start(o);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_to(port));
  // The held ones are accepted first (each is answered on its own connection).
  for (int fd : held) {
    const std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string a = read_all(fd, std::chrono::milliseconds(500), &closed);
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  }
  bool closed = false;
  const std::string refused = exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", &closed);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
  EXPECT_TRUE(closed);
  for (int fd : held) ::close(fd);
}

// Handlers that wait on the network for minutes run on workers of their own: with more of
// them busy than there are page workers, a page's request is still answered.
TEST_F(EventServerTest, SlowRoutesLeaveThePageWorkersFree) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  routes.slow_post("/slow", [&](const Request&, Response& res) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    res.body = "done";
  });
  routes.get("/health", [](const Request&, Response& res) { res.body = "ok"; });
  EventServerOptions o;
  o.page_workers = 2;
  o.slow_workers = 4;
  start(o);

  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(connect_to(port));
    const std::string req = "POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(slow.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  {
    std::unique_lock lock(mu);
    // All four run at once, which the two page workers alone could not do.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 4; })) << entered << " entered";
  }
  bool closed = false;
  const std::string health =
      exchange("GET /health HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &closed, std::chrono::seconds(20));
  EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << "the page's request waited for the slow handlers: " << health;
  EXPECT_TRUE(closed);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int fd : slow) {
    const std::string a = read_all(fd, std::chrono::seconds(20), &closed);
    EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
    EXPECT_NE(a.find("done"), std::string::npos);
    ::close(fd);
  }
}

TEST_F(EventServerTest, AStopBeforeRunEndsRunAtOnce) {
  server = std::make_unique<EventServer>(routes);
  ASSERT_GT(server->bind("127.0.0.1", 0), 0);
  server->stop();
  server->run();  // returns: the test would hang otherwise
  SUCCEED();
}

}  // namespace
}  // namespace tarn::backend
