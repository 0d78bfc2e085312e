#pragma once
// The listening socket: accepts connections onto the loops in turn and registers them, within
// the connection limit; at the limit a connection that is still waiting for a request's head
// makes room for the new one. The loops take turns at accepting: the one that accepts a
// connection serves it, so a new connection's first request never waits for another thread
// to wake, and hands the next accept on to the following loop before serving. Out of file descriptors it keeps going: the connection waiting in the
// backlog is answered 503 on a descriptor kept in reserve for that, and accepting resumes after
// a short pause instead of stopping for good.
#include <atomic>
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
  // `ioc` is the first loop; bind() runs before the loops do.
  Listener(ServerState& state, boost::asio::io_context& ioc);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens (SO_REUSEADDR only); the bound port, or -1.
  int bind(const std::string& host, int port);
  // Starts accepting on `loops` (the first is the one given at construction).
  void start(const std::vector<boost::asio::io_context*>& loops);
  // From a thread that is none of the loops: returns once no loop accepts any more.
  void close();

  // How long a connection must have waited for a head before it can make room for another.
  static constexpr std::chrono::milliseconds kEvictableAfter{1000};
  // How long accepting pauses once the process is out of descriptors.
  static constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};

 private:
  struct Turn {
    explicit Turn(boost::asio::io_context& loop) : acceptor(loop), pause(loop) {}
    boost::asio::ip::tcp::acceptor acceptor;  // the listening socket, on this turn's loop
    boost::asio::steady_timer pause;
  };
  void accept(std::size_t turn);
  void accepted(boost::asio::ip::tcp::socket socket);
  // With the state's lock held; every connection it looked at is kept in `seen`.
  bool make_room(std::vector<std::shared_ptr<Connection>>& seen);
  void out_of_descriptors(std::size_t turn, const boost::system::error_code& ec);

  ServerState& state_;
  boost::asio::io_context& first_;
  boost::asio::ip::tcp::acceptor acceptor_;  // bound here; the first turn's
  boost::asio::steady_timer first_pause_;
  std::vector<std::unique_ptr<Turn>> more_;  // the other loops' turns, on duplicates of its descriptor
  std::vector<std::pair<boost::asio::ip::tcp::acceptor*, boost::asio::steady_timer*>> turns_;
  int spare_fd_ = -1;
  std::atomic<bool> short_of_descriptors_{false};  // logged once per spell
};

}  // namespace tarn::backend
