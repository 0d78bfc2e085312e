#pragma once
// Keep-alive upstream connections, one client per request at a time, reused per origin and
// dropped when idle too long. TLS always verifies the server certificate.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "proxy/proxy_host.hpp"

namespace httplib {
class Client;
}

namespace tarn::proxy {

struct UpstreamBase {
  std::string origin;  // "https://host:port"
  std::string prefix;  // path prefix, no trailing "/"
};
// Splits "https://host[:port][/prefix]"; fails on other schemes or a missing host.
Result<UpstreamBase> parse_upstream_base(const std::string& url);

class UpstreamPool {
 public:
  explicit UpstreamPool(const ProxyConfig& config);
  ~UpstreamPool();

  class Lease {
   public:
    Lease(UpstreamPool* pool, std::string origin, std::unique_ptr<httplib::Client> client);
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    httplib::Client& client() { return *client_; }
    // The connection must not be reused (cancelled or broken mid-answer).
    void discard() { reusable_ = false; }

   private:
    UpstreamPool* pool_;
    std::string origin_;
    std::unique_ptr<httplib::Client> client_;
    bool reusable_ = true;
  };

  Lease acquire(const std::string& origin);
  // Aborts every request in flight (used on shutdown).
  void stop_all();

 private:
  void give_back(const std::string& origin, std::unique_ptr<httplib::Client> client, bool reusable);
  struct Idle {
    std::unique_ptr<httplib::Client> client;
    std::chrono::steady_clock::time_point since;
  };
  ProxyConfig config_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
  std::set<httplib::Client*> busy_;
  bool stopping_ = false;
};

}  // namespace tarn::proxy
