#include "server/event_server.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "server/connection.hpp"
#include "server/wire.hpp"

namespace tarn::backend {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct EventServer::Impl {
  Impl(const RouteTable& r, EventServerOptions o) : state(r, o), ioc(1), acceptor(ioc) {}

  void accept();
  void close_idle();
  // The connections still open (or about to be), for stopping.
  std::vector<std::shared_ptr<Connection>> open(bool idle_only);

  ServerState state;
  // One single-threaded loop per thread: a connection and its upstream calls stay on the loop
  // that accepted it, so an answer never waits for a wake of another thread, and each loop
  // runs a connection's handlers one at a time without a strand.
  net::io_context ioc;
  std::vector<std::unique_ptr<net::io_context>> more_loops;
  std::size_t next_loop = 0;
  net::io_context& loop_for_next() {
    const std::size_t i = next_loop++ % (more_loops.size() + 1);
    return i == 0 ? ioc : *more_loops[i - 1];
  }
  tcp::acceptor acceptor;
};

void EventServer::Impl::accept() {
  acceptor.async_accept(loop_for_next().get_executor(), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by stop()
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(state.mu);
      if (!state.stopping && state.connections.size() < state.options.max_connections) {
        c = std::make_shared<Connection>(state, std::move(socket), ++state.next_id);
        state.connections.emplace(c->id(), c);
      }
    }
    if (c) {
      c->start();
    } else {
      // Past the limit: a clean refusal, not a silent wait in the backlog.
      static const std::string busy_answer = wire::bare_answer(
          503, "Too many connections to the local service; try again shortly.", "Retry-After: 1\r\n");
      socket.non_blocking(true, ec);
      socket.write_some(net::buffer(busy_answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
    accept();
  });
}

std::vector<std::shared_ptr<Connection>> EventServer::Impl::open(bool idle_only) {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(state.mu);
  for (auto& [id, weak] : state.connections)
    if (auto c = weak.lock(); c && (!idle_only || !c->busy())) out.push_back(std::move(c));
  return out;
}

void EventServer::Impl::close_idle() {
  for (auto& c : open(true)) c->close();
}

namespace {
// A handler that throws (an async route's continuation, say) must not end the loop and with it
// every connection on it: the error is logged and the loop goes on.
void run_loop(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn-backend: an event handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarn-backend: an event handler failed\n");
    }
  }
}
}  // namespace

EventServer::EventServer(const RouteTable& routes, EventServerOptions options)
    : impl_(std::make_unique<Impl>(routes, options)) {}

EventServer::~EventServer() { stop(); }

int EventServer::bind(const std::string& host, int port) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return -1;
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return -1;
  }
  return a.local_endpoint().port();
}

void EventServer::run() {
  Impl& s = *impl_;
  int loop_count = s.state.options.loop_threads;
  if (loop_count <= 0) loop_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8);
  for (int i = 1; i < loop_count; ++i) s.more_loops.push_back(std::make_unique<net::io_context>(1));
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.push_back(net::make_work_guard(s.ioc));
  for (auto& l : s.more_loops) guards.push_back(net::make_work_guard(*l));
  std::vector<std::thread> loops;
  loops.emplace_back([&s] { run_loop(s.ioc); });
  for (auto& l : s.more_loops) loops.emplace_back([ctx = l.get()] { run_loop(*ctx); });
  net::post(s.ioc, [&s] { s.accept(); });
  {
    std::unique_lock lock(s.state.mu);
    s.state.cv.wait(lock, [&] { return s.state.stopping; });
  }
  std::promise<void> closed;
  net::post(s.ioc, [&s, &closed] {
    boost::system::error_code ec;
    s.acceptor.close(ec);
    s.close_idle();
    closed.set_value();
  });
  closed.get_future().wait();
  // Answers in progress end (proxied streams are cut by the proxy's own stop), then the
  // connections that are left.
  s.state.page_pool.join();
  s.state.slow_pool.join();
  for (auto& c : s.open(false)) c->close();
  {
    // Async answers end on the loop once their connections are closed (the proxy's stop has
    // cancelled their upstream calls); stopping the loop earlier would drop them unsettled.
    std::unique_lock lock(s.state.mu);
    s.state.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.state.deferred == 0; });
  }
  guards.clear();
  s.ioc.stop();
  for (auto& l : s.more_loops) l->stop();
  for (auto& t : loops) t.join();
}

void EventServer::stop() {
  {
    std::lock_guard lock(impl_->state.mu);
    impl_->state.stopping = true;
  }
  impl_->state.cv.notify_all();
}

std::size_t EventServer::open_connections() const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.connections.size();
}

}  // namespace tarn::backend
