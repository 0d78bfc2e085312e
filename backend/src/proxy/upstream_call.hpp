#pragma once
// One HTTP/1.1 exchange with a provider, asynchronous on the caller's loop: connect (or
// reuse a kept-alive connection), send the request in one gathered write, read the answer
// head, then hand the body over piece by piece, reading the next piece only when asked
// (resume), so a slow client holds the provider back instead of filling memory. Every step
// has a deadline; cancel() closes the connection. Redirects are answers like any other.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "proxy/upstream_pool.hpp"

namespace tarn::proxy {

enum class UpstreamError { none, connect, tls, verify, timeout, write, read, cancelled };
const char* to_string(UpstreamError e);

struct UpstreamRequest {
  std::string origin;  // "https://host:port"
  std::string method;
  std::string target;  // path and query as sent
  backend::Headers headers;  // already filtered; Host and Content-Length are added here
  std::string body;
};

struct UpstreamTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{600000};  // each wait for the provider, and each write to it
};

class UpstreamCall {
 public:
  struct Events {
    // No answer head: `sent` says whether the request may have reached the provider.
    std::function<void(UpstreamError, bool sent)> failed;
    std::function<void(int status, backend::Headers headers)> head;
    // One body piece, valid until resume(); call resume() for the next.
    std::function<void(std::string_view piece)> data;
    // The body has ended: none when whole, else why it broke.
    std::function<void(UpstreamError)> done;
  };
  virtual ~UpstreamCall() = default;
  // Reads the next body piece (after head or data).
  virtual void resume() = 0;
  // Closes the connection; the call then ends with `cancelled` (failed or done).
  virtual void cancel() = 0;
};

// Starts the exchange; every event runs on `executor` (a loop of one thread), and every method
// must be called there.
std::shared_ptr<UpstreamCall> start_upstream_call(boost::asio::any_io_executor executor, UpstreamPool& pool,
                                                  UpstreamTimeouts timeouts, UpstreamRequest request,
                                                  UpstreamCall::Events events);

}  // namespace tarn::proxy
