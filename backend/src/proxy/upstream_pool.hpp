#pragma once
// Kept-alive upstream connections per origin, for the asynchronous upstream calls
// (upstream_call.hpp). A connection is used by one call at a time; idle ones older than the
// idle timeout, or that the provider has closed meanwhile, are dropped instead of reused.
// TLS always verifies the server certificate against the system store (plus the configured
// bundle) and the host name.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

struct UpstreamBase {
  std::string origin;  // "https://host:port"
  std::string prefix;  // path prefix, no trailing "/"
};
// Splits "https://host[:port][/prefix]"; fails on other schemes or a missing host.
Result<UpstreamBase> parse_upstream_base(const std::string& url);

// Where an origin lives: "https://host:port" split for connecting and for the Host header.
struct Origin {
  bool tls = false;
  std::string host;         // without brackets
  std::string port;
  std::string host_header;  // as the Host header names it (port only when not the default)
};
Origin split_origin(const std::string& origin);

// One upstream connection; `tls` is set for https origins, else `plain`.
struct UpstreamConnection {
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  std::string origin;
  std::optional<boost::asio::ip::tcp::socket> plain;
  std::optional<Tls> tls;
  boost::asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  void close();
};

class UpstreamPool {
 public:
  explicit UpstreamPool(const ProxyConfig& config);
  ~UpstreamPool();

  // Checks the configured bundle can be read (quick).
  Result<void> prepare();
  // Loads the TLS settings (verification on, the system store and the configured bundle):
  // reading the system store takes tens of milliseconds, so it is done once the backend
  // answers, before the first call may use it.
  Result<void> load_trust();
  boost::asio::ssl::context& tls_context() { return *tls_; }

  // A kept-alive connection to `origin` that still looks open, or null; preferably one of the
  // loop of `executor` (one of another loop has its events delivered by that loop's thread,
  // so a plain one is moved over).
  std::unique_ptr<UpstreamConnection> take(const std::string& origin, const boost::asio::any_io_executor& executor);
  // A connection whose answer was read whole and that the provider keeps open.
  void give_back(std::unique_ptr<UpstreamConnection> c);
  // Drops every idle connection and keeps none from now on (used on shutdown).
  void stop_all();

 private:
  struct Idle {
    std::unique_ptr<UpstreamConnection> conn;
    std::chrono::steady_clock::time_point since;
    const void* loop = nullptr;
  };
  ProxyConfig config_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
  bool stopping_ = false;
};

}  // namespace tarn::proxy
