#pragma once
// The backend's HTTP server: connections live on event loops (Boost.Beast on Asio), one thread
// each, that read every request with bounded heads and bodies and deadlines for both. Route
// handlers run on worker pools (one for the pages and the shell, one for slow routes) and hand
// their answer back to the connection's loop, which alone reads and writes its socket; async
// routes (the proxy, event streams) answer on the loop itself through an AnswerWriter and
// wait on the network without holding any thread.
// Past the connection limit a connection is answered 503 and closed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "http/route_table.hpp"

namespace tarn::backend {

struct EventServerOptions {
  std::size_t max_connections = 1024;
  std::size_t max_head_bytes = 64 * 1024;       // request line and every header together
  std::size_t max_page_body = 1u << 20;         // bodies of all but the proxy paths
  std::size_t max_proxy_body = 64u << 20;
  std::chrono::seconds head_deadline{10};       // a whole request head, also while idle between requests
  std::chrono::seconds page_body_deadline{10};  // a whole request body of the pages and the shell
  std::chrono::seconds proxy_body_deadline{60}; // a whole proxied request body (up to 64 MiB)
  std::chrono::seconds write_deadline{30};      // each write of an answer
  int loop_threads = 0;                          // 0: one per four cores, 2 to 4; async routes run here
  int page_workers = 8;                          // routes of the pages and the shell
  int slow_workers = 16;                         // routes added as slow (model calls, messaging services)
};

class EventServer {
 public:
  EventServer(const RouteTable& routes, EventServerOptions options = {});
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Binds and listens (SO_REUSEADDR only); the bound port, or -1.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns once every answer in progress has ended.
  void run();
  // From any thread, at any moment, also before run(): run() then returns at once.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::backend
