#pragma once
// The listening socket: accepts connections onto the loops in turn and registers them, within
// the connection limit; at the limit a connection that is still waiting for a request's head
// makes room for the new one. Out of file descriptors it keeps going: the connection waiting in the
// backlog is answered 503 on a descriptor kept in reserve for that, and accepting resumes after
// a short pause instead of stopping for good.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/server_state.hpp"

namespace tarn::backend {

class Listener {
 public:
  using NextLoop = std::function<boost::asio::io_context&()>;
  Listener(ServerState& state, boost::asio::io_context& ioc, NextLoop next_loop);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens (SO_REUSEADDR only); the bound port, or -1.
  int bind(const std::string& host, int port);
  // On the listener's loop.
  void start();
  void close();

  // How long a connection must have waited for a head before it can make room for another.
  static constexpr std::chrono::milliseconds kEvictableAfter{1000};
  // How long accepting pauses once the process is out of descriptors.
  static constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};

 private:
  void accept();
  void accepted(boost::asio::ip::tcp::socket socket);
  // With the state's lock held; every connection it looked at is kept in `seen`.
  bool make_room(std::vector<std::shared_ptr<Connection>>& seen);
  void out_of_descriptors(const boost::system::error_code& ec);

  ServerState& state_;
  NextLoop next_loop_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  int spare_fd_ = -1;
  bool short_of_descriptors_ = false;  // logged once per spell
};

}  // namespace tarn::backend
