// The backend's own HTTP server on a free port: limits, deadlines and the refusal past the
// connection limit, each with a small table of raw requests.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

// Past the limit, with every connection in the middle of a request (none of them can make
// room), a new connection is refused at once.
TEST_F(EventServerTest, PastTheConnectionLimitAConnectionIsAnswered503) {
  EventServerOptions o;
  o.max_connections = 3;
  start(o);
  std::vector<int> held;
  bool closed = false;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_to(port));
    // An answer shows the connection was taken (the loops take turns at accepting, so the
    // order of arrival is not the order of taking); then a request stays in progress on it.
    const std::string first = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
    ::send(held.back(), first.data(), first.size(), MSG_NOSIGNAL);
    std::string answered;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered.find("x=") == std::string::npos && !closed && std::chrono::steady_clock::now() < until)
      answered += read_all(held.back(), std::chrono::milliseconds(100), &closed);
    ASSERT_NE(answered.find("x="), std::string::npos) << answered;
    const std::string req = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n{";
    ::send(held.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  // Each held connection has a request in progress, or went idle a moment ago: none may be
  // closed for room, so the probe is refused.
  std::string refused;
  for (int attempt = 0; attempt < 20 && refused.rfind("HTTP/1.1 503 ", 0) != 0; ++attempt)
    refused = exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n", &closed, std::chrono::seconds(2));
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos);
  EXPECT_TRUE(closed);
  for (int fd : held) {
    read_all(fd, std::chrono::milliseconds(10), &closed);
    EXPECT_FALSE(closed) << "a connection with a request in progress was closed to make room";
    ::close(fd);
  }
}

// A flood of clients that never finish their heads takes no room from those that do: at the
// limit the connection that has waited longest for its head is closed to admit the new one.
TEST_F(EventServerTest, AtTheLimitSlowClientsMakeRoomForThoseThatSendTheirHeads) {
  EventServerOptions o;
  o.max_connections = 40;
  // Far past the wait below: only making room can admit the callers, not the head deadline.
  o.head_deadline = std::chrono::seconds(120);
  start(o);
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connect_to(port));
    ::send(slow.back(), "GET /x HTTP/1.1\r\nHo", 19, MSG_NOSIGNAL);
  }
  // Connections accepted just now are spared (their heads may be on the way); once the slow
  // ones have waited a moment, each new caller is served.
  for (int i = 0; i < 30; ++i) {
    bool closed = false;
    std::string a;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a.rfind("HTTP/1.1 200", 0) != 0 && std::chrono::steady_clock::now() < until) {
      if (!a.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      a = exchange("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &closed);
    }
    ASSERT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << "call " << i << ": " << a.substr(0, 60);
  }
  int cut = 0;
  for (int fd : slow) {
    bool closed = false;
    read_all(fd, std::chrono::milliseconds(50), &closed);
    cut += closed;
    ::close(fd);
  }
  EXPECT_GE(cut, 1) << "no slow client made room";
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

// With every descriptor taken, the connection waiting in the backlog is refused with 503 at
// once instead of waiting unanswered, and once descriptors are free again connections are
// served: accepting never stops for good.
TEST_F(EventServerTest, OutOfDescriptorsAConnectionIsRefusedAndAcceptingGoesOn) {
  start({});
  bool closed = false;
  // Answered once the server runs, with all its loops (their descriptors) made. The connection
  // stays open: were it closed, the server's side could end after the table is filled and
  // leave the server a descriptor to accept with.
  const int first = connect_to(port);
  ASSERT_GE(first, 0);
  const std::string hello = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  ::send(first, hello.data(), hello.size(), MSG_NOSIGNAL);
  std::string answer;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       answer.find("\r\n\r\nx=") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    pollfd p{first, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(first, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  struct LowLimit {
    rlimit saved{};
    std::vector<int> fillers;
    LowLimit() {
      ::getrlimit(RLIMIT_NOFILE, &saved);
      const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
      const rlimit low{open + 32, saved.rlim_max};
      ::setrlimit(RLIMIT_NOFILE, &low);
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    }
    void release() {
      for (int fd : fillers) ::close(fd);
      fillers.clear();
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    ~LowLimit() { release(); }
  } table_full;
  ASSERT_FALSE(table_full.fillers.empty());
  // One descriptor free, for the client's own socket: the server then has none to accept with.
  ::close(table_full.fillers.back());
  table_full.fillers.pop_back();
  const int client = connect_to(port);
  ASSERT_GE(client, 0);
  const std::string req = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  ::send(client, req.data(), req.size(), MSG_NOSIGNAL);
  const std::string refused = read_all(client, std::chrono::seconds(10), &closed);
  ::close(client);
  table_full.release();
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_TRUE(closed);
  const std::string served = exchange("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", &closed);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  ::close(first);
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
