#pragma once
// One client connection, on the loop that accepted it: reads a request (head, then body, each
// under its limit and deadline), runs the guards and finds the route on the loop, hands a
// handler to its worker pool or an async route its AnswerWriter, and writes the answer. Only
// the loop touches the socket; a worker hands its answer back to it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/server_state.hpp"

namespace tarn::backend {

class AsyncAnswer;

// One request and its answer while it is handled.
struct Exchange {
  Request req;
  Response res;
  bool close = false;  // the connection ends after this answer
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& state, boost::asio::ip::tcp::socket socket, std::uint64_t id);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t id() const { return id_; }
  // Not between requests: a request is being read past its head, handled or answered.
  bool busy() const { return busy_; }
  // While it waits for a request's head: since when (steady clock), and whether it has ever
  // sent a whole one. A connection that is not waiting answers nullopt.
  struct Waiting {
    std::int64_t since_ns;
    bool proven;
  };
  std::optional<Waiting> waiting() const;
  // Closes it to make room for a new connection, once: false when it was already chosen or is
  // no longer waiting for a head.
  bool evict();
  // Starts reading the first request (on the connection's loop).
  void start();
  // From any thread: shuts the socket down on the loop.
  void close();

 private:
  friend class AsyncAnswer;
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  void read_head();
  void on_head(boost::beast::error_code ec, std::size_t head_bytes);
  void read_body();
  void on_request();
  void run_async(const RouteTable::Entry& route, std::shared_ptr<Exchange> x);
  void refuse_body();
  void refuse(int status, const char* detail);
  // Finishes and writes a whole answer, then reads the next request or closes.
  void answer(std::shared_ptr<Exchange> x);
  void answered(bool ok, bool close_after);
  // The deadline of whatever the connection does now: past it the socket is closed.
  void expire_after(std::chrono::steady_clock::duration d);
  void no_deadline();
  void wait_for_deadline();
  bool proxied() const;

  ServerState& state_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  bool timer_waiting_ = false;
  boost::asio::ip::tcp::endpoint peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  const std::uint64_t id_;
  std::atomic<bool> busy_{false};
  std::atomic<std::int64_t> waiting_since_ns_{0};  // 0: not waiting for a head
  std::atomic<bool> proven_{false};
  std::atomic<bool> evicted_{false};
  std::chrono::seconds body_deadline_{10};
  std::uint64_t served_ = 0;  // requests answered on this connection
  bool taken_ = false;        // the socket was handed over (a protocol upgrade)
};

}  // namespace tarn::backend
