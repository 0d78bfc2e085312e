#pragma once
// The shell's one HTTP client for its own backend on 127.0.0.1: one request on a connection
// of its own, the answer read by a real HTTP/1.1 parser (Content-Length, chunked or
// until close), every step bounded by a deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn::loopback_http {

struct Request {
  std::string method = "GET";
  std::string target = "/";
  // Sent in this order after Host; Content-Length follows when there is a body, and
  // Connection: close always ends the head.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;  // a POST sends Content-Length even for an empty body
};

struct Limits {
  std::chrono::milliseconds connect{300};
  // From the first byte sent to the last byte of the answer read.
  std::chrono::milliseconds exchange{3000};
  std::size_t body_limit = std::size_t{1} << 20;
};

// What came back. `status` is 0 when no whole answer arrived; `error` then says why: the
// system's text for a connection that failed, broke or ran out of time ("Connection timed
// out"), or the parser's when the peer answered with something that is not HTTP/1.x
// (`malformed`), an answer cut short or too large included.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string error;
  bool malformed = false;

  bool answered() const { return status != 0; }
};

Reply exchange(std::uint16_t port, const Request& request, const Limits& limits);

}  // namespace tarn::loopback_http
