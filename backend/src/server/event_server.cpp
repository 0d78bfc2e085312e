#include "server/event_server.hpp"

#include <sys/resource.h>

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
#include "server/listener.hpp"

namespace tarn::backend {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Each connection may hold two descriptors (its socket and, proxied, the provider's); the
// database, the logs and the watched folders keep a reserve.
std::size_t connections_the_descriptors_allow(std::size_t wanted) {
  constexpr rlim_t kReserve = 128;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t fit = r.rlim_cur > 2 * kReserve ? (r.rlim_cur - kReserve) / 2 : r.rlim_cur / 4;
  return std::max<std::size_t>(1, std::min<std::size_t>(wanted, static_cast<std::size_t>(fit)));
}

}  // namespace

struct EventServer::Impl {
  Impl(const RouteTable& r, EventServerOptions o)
      : state(r, o), ioc(1), listener(state, ioc) {}

  void close_idle();
  // The connections still open (or about to be), for stopping.
  std::vector<std::shared_ptr<Connection>> open(bool idle_only);

  ServerState state;
  // One single-threaded loop per thread: a connection and its upstream calls stay on the loop
  // that accepted it, so an answer never waits for a wake of another thread, and each loop
  // runs a connection's handlers one at a time without a strand.
  net::io_context ioc;
  std::vector<std::unique_ptr<net::io_context>> more_loops;
  Listener listener;
};

std::vector<std::shared_ptr<Connection>> EventServer::Impl::open(bool idle_only) {
  std::vector<std::shared_ptr<Connection>> all;
  {
    // A connection's last release takes this lock: none may happen while it is held.
    std::lock_guard lock(state.mu);
    for (auto& [id, weak] : state.connections)
      if (auto c = weak.lock()) all.push_back(std::move(c));
  }
  if (idle_only) std::erase_if(all, [](const auto& c) { return c->busy(); });
  return all;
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

int EventServer::bind(const std::string& host, int port) { return impl_->listener.bind(host, port); }

void EventServer::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.state.mu);
    s.state.connection_limit = connections_the_descriptors_allow(s.state.options.max_connections);
  }
  int loop_count = s.state.options.loop_threads;
  // One loop carries about 15 000 proxied calls a second; past a few, more loops add only the
  // cost of waking each (measured: 65 us of processor per call on 2 loops, 69 on 4, 91 on 8).
  if (loop_count <= 0) loop_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 4, 2, 4);
  for (int i = 1; i < loop_count; ++i) s.more_loops.push_back(std::make_unique<net::io_context>(1));
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.push_back(net::make_work_guard(s.ioc));
  for (auto& l : s.more_loops) guards.push_back(net::make_work_guard(*l));
  std::vector<std::thread> loops;
  loops.emplace_back([&s] { run_loop(s.ioc); });
  for (auto& l : s.more_loops) loops.emplace_back([ctx = l.get()] { run_loop(*ctx); });
  std::vector<net::io_context*> all{&s.ioc};
  for (auto& l : s.more_loops) all.push_back(l.get());
  s.listener.start(all);
  {
    std::unique_lock lock(s.state.mu);
    s.state.cv.wait(lock, [&] { return s.state.stopping; });
  }
  s.listener.close();
  s.close_idle();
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

}  // namespace tarn::backend
