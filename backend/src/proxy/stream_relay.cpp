/*
 * Relays one upstream answer to the client while it is still arriving, and gathers token usage on
 * the way. A worker thread runs the request and pushes chunks into StreamState; the server thread
 * pops them in the content provider, feeds the usage tracker and writes to the client. One mutex
 * and one condition variable per stream coordinate both sides. Teardown goes through end_stream,
 * which joins the worker before giving the connection back, and the end callbacks run after that.
 */
#include "proxy/stream_relay.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include "proxy/headers.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

namespace {
// The limit is tested before a chunk is added, so the queue can exceed it by up to one chunk.
constexpr std::size_t kMaxQueuedBytes = 1u << 20;   // back-pressure towards the upstream
constexpr std::size_t kMaxCapturedBody = 8u << 20;  // non-SSE bodies kept for usage parsing
}  // namespace

// Shared by the worker, the server thread and the registry, with mu guarding the fields that
// change while the worker runs. The condition variable serves waits for headers, for queue space
// and for chunks, which is why each change uses notify_all.
struct StreamState {
  std::mutex mu;
  std::condition_variable cv;
  bool headers_ready = false;
  bool done = false;
  bool cancel = false;
  int status = 0;
  httplib::Headers headers;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  httplib::Error error = httplib::Error::Success;
  std::thread worker;
  std::shared_ptr<UpstreamPool::Lease> lease;  // released only after the worker is joined
};

void StreamRegistry::cancel_all() {
  // Holding the registry lock for the whole walk keeps a stream from being removed and freed under
  // it. The lock order is registry first, then stream, so remove must not be called with a
  // stream's lock held.
  std::lock_guard lock(mu_);
  stopping_ = true;
  for (StreamState* s : streams_) {
    std::lock_guard sl(s->mu);
    s->cancel = true;
    s->cv.notify_all();
  }
}

bool StreamRegistry::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

void StreamRegistry::add(StreamState* s) {
  std::lock_guard lock(mu_);
  // No stream lock is needed, because relay_stream registers the stream before its worker exists.
  if (stopping_) s->cancel = true;
  streams_.insert(s);
}

void StreamRegistry::remove(StreamState* s) {
  std::lock_guard lock(mu_);
  streams_.erase(s);
}

bool is_event_stream(const std::string& content_type) {
  return content_type.find("text/event-stream") != std::string::npos;
}

void copy_response_headers(const httplib::Headers& from, httplib::Response& res) {
  auto it = from.find("Connection");
  const std::string connection = it == from.end() ? std::string() : it->second;
  for (const auto& [name, value] : from)
    if (forward_response_header(name, connection)) res.headers.emplace(name, value);
}

namespace {

// Stops the upstream read if still running and waits for the worker.
void end_stream(StreamRegistry& registry, const std::shared_ptr<StreamState>& st) {
  // The decision is made under the lock and carried out after it is released: the worker needs the
  // same lock to finish, so joining while holding it would deadlock.
  bool stop_client = false;
  {
    std::lock_guard lock(st->mu);
    stop_client = st->cancel && !st->done;
  }
  // Breaks a read that may be blocked in the socket. If the worker finishes just before this, it
  // has already seen cancel and discarded the lease, so a stopped client is not pooled again.
  if (stop_client && st->lease) st->lease->client().stop();
  if (st->worker.joinable()) st->worker.join();
  // Must follow the join, since the worker uses both the client and the lease until its last step.
  st->lease.reset();
  registry.remove(st.get());
}

}  // namespace

// Blocks until the upstream headers arrive or the request fails. On failure end.failed runs inside
// this call; otherwise end.finished runs later from the response's release callback. The registry
// is captured by reference there and must outlive the response.
void relay_stream(UpstreamPool& pool, StreamRegistry& registry, const std::string& origin,
                  std::shared_ptr<httplib::Request> up, Dialect dialect, bool drop_usage_chunk,
                  httplib::Response& res, StreamEnd end) {
  auto st = std::make_shared<StreamState>();
  registry.add(st.get());
  st->lease = std::make_shared<UpstreamPool::Lease>(pool.acquire(origin));
  httplib::Client* client = &st->lease->client();
  // Returning false aborts the request, so a stream cancelled before its headers came reads no
  // body.
  up->response_handler = [st](const httplib::Response& r) {
    std::lock_guard lock(st->mu);
    st->status = r.status;
    st->headers = r.headers;
    st->headers_ready = true;
    st->cv.notify_all();
    return !st->cancel;
  };
  up->content_receiver = [st](const char* data, size_t n, uint64_t, uint64_t) {
    std::unique_lock lock(st->mu);
    // Waiting here stops the socket from being read, which slows the upstream to the client's
    // pace. Cancel also ends the wait, otherwise a full queue nobody drains would hang the worker.
    st->cv.wait(lock, [&] { return st->cancel || st->queued < kMaxQueuedBytes; });
    if (st->cancel) return false;
    st->chunks.emplace_back(data, n);
    st->queued += n;
    st->cv.notify_all();
    return true;
  };
  st->worker = std::thread([st, up, client] {
    httplib::Response upres;
    httplib::Error err = httplib::Error::Success;
    bool ok = client->send(*up, upres, err);
    std::lock_guard lock(st->mu);
    // A failed or cancelled exchange can leave unread bytes on the connection, which would corrupt
    // the next request on it.
    if (!ok || st->cancel) st->lease->discard();
    st->error = ok ? httplib::Error::Success : err;
    if (ok && !st->headers_ready) {  // answered without a body callback
      st->status = upres.status;
      st->headers = upres.headers;
      st->headers_ready = true;
    }
    // Set in the same locked section as the error and status, so whoever sees done also sees the
    // outcome.
    st->done = true;
    st->cv.notify_all();
  });

  {
    std::unique_lock lock(st->mu);
    st->cv.wait(lock, [&] { return st->headers_ready || st->done; });
  }
  if (!st->headers_ready) {
    httplib::Error err;
    {
      std::lock_guard lock(st->mu);
      err = st->error;
    }
    end_stream(registry, st);
    end.failed(err);
    return;
  }

  res.status = st->status;
  copy_response_headers(st->headers, res);
  res.set_header(kUpstreamAnswerHeader, "1");
  auto ct_it = st->headers.find("Content-Type");
  std::string content_type = ct_it == st->headers.end() ? "application/octet-stream" : ct_it->second;
  // These three are shared by the two callbacks below, which outlive this call. The worker never
  // touches them, so they need no lock.
  auto tracker = std::make_shared<UsageTracker>(dialect);
  auto sse = std::make_shared<SseSplitter>();
  auto captured = std::make_shared<std::string>();
  const bool event_stream = is_event_stream(content_type);
  const bool drop_usage = drop_usage_chunk && event_stream;

  // Each call sends at most one queued chunk or ends the answer.
  res.set_chunked_content_provider(
      content_type,
      [st, tracker, sse, captured, event_stream, drop_usage](size_t, httplib::DataSink& sink) {
        std::string chunk;
        {
          std::unique_lock lock(st->mu);
          st->cv.wait(lock, [&] { return st->cancel || !st->chunks.empty() || st->done; });
          if (st->cancel) return false;
          // The error is looked at only once the queue is empty, so chunks received before a break
          // still reach the client.
          if (st->chunks.empty()) {
            // An upstream that broke mid-answer must not look complete to the client.
            if (st->error != httplib::Error::Success) return false;
            lock.unlock();
            sink.done();
            return true;
          }
          // Moved out under the lock so that the write below runs without it and a slow client
          // does not block the worker.
          chunk = std::move(st->chunks.front());
          st->chunks.pop_front();
          st->queued -= chunk.size();
          st->cv.notify_all();
        }
        std::string out;
        if (event_stream) {
          // When usage is hidden, output is rebuilt from complete events and a partial one waits
          // for its end. Otherwise the chunk goes out unchanged and the splitter only observes.
          sse->feed(chunk, [&](std::string_view n, std::string_view data, std::string_view raw) {
            tracker->feed_event(n, data);
            if (drop_usage && !UsageTracker::is_usage_only_chunk(data)) out.append(raw);
          });
          if (!drop_usage) out = std::move(chunk);
        } else {
          if (captured->size() + chunk.size() <= kMaxCapturedBody) captured->append(chunk);
          out = std::move(chunk);
        }
        // Nothing is written when the chunk completed no event or only the hidden one; returning
        // true asks for the next.
        if (!out.empty() && !sink.write(out.data(), out.size())) {
          std::lock_guard lock(st->mu);
          st->cancel = true;  // the client went away: stop reading the upstream
          st->cv.notify_all();
          return false;
        }
        return true;
      },
      [&registry, st, tracker, sse, captured, event_stream, drop_usage, end = std::move(end)](bool success) {
        {
          std::lock_guard lock(st->mu);
          if (!success) st->cancel = true;
          st->cv.notify_all();
        }
        // The worker has ended after this, so the status can be read without the lock.
        end_stream(registry, st);
        if (!event_stream) {
          tracker->feed_body(*captured);
        } else if (!sse->pending().empty() && !drop_usage) {
          // A final event without its blank line still counts.
          sse->feed("\n\n", [&](std::string_view n, std::string_view data, std::string_view) { tracker->feed_event(n, data); });
        }
        end.finished(*tracker, st->status);
      });
}

}  // namespace tarn::proxy
