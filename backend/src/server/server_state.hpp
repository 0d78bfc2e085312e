#pragma once
// What every connection of one EventServer shares: the routes, the limits, the worker pools
// and the registry of open connections (for the limit and for stopping).
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "http/route_table.hpp"
#include "server/event_server.hpp"

namespace tarn::backend {

class Connection;

struct ServerState {
  ServerState(const RouteTable& r, EventServerOptions o)
      : routes(r),
        options(o),
        connection_limit(o.max_connections),
        page_pool(static_cast<std::size_t>(o.page_workers)),
        slow_pool(static_cast<std::size_t>(o.slow_workers)) {}

  boost::asio::thread_pool& pool_of(RouteTable::Lane lane) { return lane == RouteTable::Lane::slow ? slow_pool : page_pool; }
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
  // Async answers in progress: stopping waits for them.
  void answer_began() {
    std::lock_guard lock(mu);
    ++deferred;
  }
  void answer_ended() {
    bool last_while_stopping = false;
    {
      std::lock_guard lock(mu);
      last_while_stopping = --deferred == 0 && stopping;
    }
    // Only a stop waits for this; waking it after every answer would cost a thread switch each.
    if (last_while_stopping) cv.notify_all();
  }

  const RouteTable& routes;
  const EventServerOptions options;
  // options.max_connections, or fewer when the descriptor limit cannot hold that many.
  std::size_t connection_limit = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  int deferred = 0;
  boost::asio::thread_pool page_pool, slow_pool;
};

}  // namespace tarn::backend
