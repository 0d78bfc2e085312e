#pragma once
// The backend's HTTP server: connections live on an event loop (Boost.Beast on Asio) that
// reads each request with bounded heads and bodies and deadlines for both; the handlers run
// on worker pools of their own (pages and the shell, event streams, slow routes), so a flood
// of slow proxied streams never delays the answers the pages and the shell wait for. Async
// routes (the proxy) run on the loop itself and answer through an AnswerWriter: they wait on
// the network without holding any thread.
// Past the connection limit a connection is answered 503 and closed.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/http_routes.hpp"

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
  int loop_threads = 0;                          // 0: one per two cores, 2 to 8; the proxy's work runs here
  int page_workers = 8;
  int proxy_workers = 16;                        // "/proxy/*" routes that are not async
  int stream_workers = 32;                       // "/stream/*"
  int slow_workers = 16;                         // routes added as slow (model calls, messaging services)
};

class EventServer {
 public:
  EventServer(const HttpRoutes& routes, EventServerOptions options = {});
  ~EventServer();
  EventServer(const EventServer&) = delete;
  EventServer& operator=(const EventServer&) = delete;

  // Binds and listens (SO_REUSEADDR only); the bound port, or -1.
  int bind(const std::string& host, int port);
  // Serves until stop(); returns once every answer in progress has ended.
  void run();
  // From any thread, at any moment, also before run(): run() then returns at once.
  void stop();
  std::size_t open_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::backend
