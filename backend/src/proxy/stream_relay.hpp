#pragma once
// One streamed answer relayed chunk by chunk: a worker thread reads the upstream into a
// bounded queue and the server thread writes the queue to the client as it fills. Either
// side ending stops the other: a client that leaves cancels the upstream read.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <httplib.h>

#include "proxy/providers.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy/usage.hpp"

namespace tarn::proxy {

struct StreamState;

// The streams in flight, so that a stop can end them.
class StreamRegistry {
 public:
  // Cancels every stream in flight and every stream started later.
  void cancel_all();
  bool stopping();
  void add(StreamState* s);
  void remove(StreamState* s);

 private:
  std::mutex mu_;
  std::set<StreamState*> streams_;
  bool stopping_ = false;
};

struct StreamEnd {
  // No answer came back (nothing was written to the client yet).
  std::function<void(httplib::Error)> failed;
  // The relay is over (finished, cut, or cancelled): usage as seen and the upstream status.
  std::function<void(UsageTracker&, int status)> finished;
};

// Sends `up` and sets `res` to relay its answer. `drop_usage_chunk` hides the usage-only
// chunk of an OpenAI-style stream whose usage the proxy asked for itself.
void relay_stream(UpstreamPool& pool, StreamRegistry& registry, const std::string& origin,
                  std::shared_ptr<httplib::Request> up, Dialect dialect, bool drop_usage_chunk,
                  httplib::Response& res, StreamEnd end);

// Upstream answer headers that may reach the client.
void copy_response_headers(const httplib::Headers& from, httplib::Response& res);
bool is_event_stream(const std::string& content_type);

}  // namespace tarn::proxy
