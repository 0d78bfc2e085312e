#include "loopback_http/loopback_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cerrno>
#include <cstring>

namespace tarn::loopback_http {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// The stream's own deadlines close the socket; the caller sees the timeout the system would
// have reported.
Reply failure(const beast::error_code& ec) {
  Reply out;
  if (ec == beast::error::timeout) {
    out.error = std::strerror(ETIMEDOUT);
  } else {
    out.error = ec.message();
    out.malformed = ec.category() == http::make_error_code(http::error::end_of_stream).category();
  }
  return out;
}

}  // namespace

Reply exchange(std::uint16_t port, const Request& request, const Limits& limits) {
  http::request<http::string_body> req{http::string_to_verb(request.method), request.target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  if (request.has_body || !request.body.empty()) {
    req.body() = request.body;
    req.prepare_payload();
  }
  req.set(http::field::connection, "close");

  net::io_context io(1);
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(limits.body_limit);
  beast::error_code outcome;

  // Asynchronous steps on a private context so that each one has a deadline; run() returns
  // when the last step is done.
  stream.expires_after(limits.connect);
  stream.async_connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
    if (ec) {
      outcome = ec;
      return;
    }
    stream.expires_after(limits.exchange);
    http::async_write(stream, req, [&](beast::error_code write_ec, std::size_t) {
      if (write_ec) {
        outcome = write_ec;
        return;
      }
      http::async_read(stream, buffer, parser, [&](beast::error_code read_ec, std::size_t) { outcome = read_ec; });
    });
  });
  io.run();

  beast::error_code ignored;
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  if (outcome) return failure(outcome);
  Reply out;
  out.status = parser.get().result_int();
  out.body = std::move(parser.get().body());
  return out;
}

}  // namespace tarn::loopback_http
