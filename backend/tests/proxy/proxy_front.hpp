#pragma once
// The proxy's routes on the backend's own event server, on a loopback port of their own.
// Stopping it stops the service too.
#include <functional>
#include <memory>
#include <thread>

#include "proxy/proxy_host.hpp"
#include "server/event_server.hpp"
#include "http/route_table.hpp"

namespace tarn::proxy::testing {

class ProxyFront {
 public:
  explicit ProxyFront(ProxyService& service, const std::function<void(backend::RouteTable&)>& more = {},
                      backend::EventServerOptions options = {})
      : service_(service) {
    service.register_routes([this](const std::string& method, const std::string& pattern, ProxyService::RouteHandler h) {
      routes_.add_async(method, pattern, std::move(h));
    });
    if (more) more(routes_);
    server_ = std::make_unique<backend::EventServer>(routes_, options);
    port_ = server_->bind("127.0.0.1", 0);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~ProxyFront() { stop(); }
  ProxyFront(const ProxyFront&) = delete;
  ProxyFront& operator=(const ProxyFront&) = delete;

  // As the backend does: the server stops accepting, the service ends its calls while the
  // loops still run (its pooled connections belong to them), then the loops end.
  void stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    service_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  ProxyService& service_;
  backend::RouteTable routes_;
  std::unique_ptr<backend::EventServer> server_;
  std::thread thread_;
  int port_ = -1;
};

}  // namespace tarn::proxy::testing
