/*
 * Answers the statistics, replay and recent-entry queries, and keeps the live terminal stream
 * open. The queries check their parameters and then pass mode, source and the current time to the
 * stats service. The stream works differently: it subscribes to the feed, and the HTTP library
 * then calls a provider function again and again, each call sending at most one queued message
 * after the greeting. A shared state object ties the subscription and the open-stream count to the
 * lifetime of the response.
 */
#include "server/clock.hpp"
#include "server/http_support.hpp"
#include "server/routes.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

// One open event stream: counted while it lives, unsubscribed when the connection ends.
struct StreamState {
  StreamState(RouteContext& c, std::shared_ptr<FeedSubscriber> s) : ctx(c), sub(std::move(s)) { ++ctx.open_streams; }
  ~StreamState() {
    ctx.feed.unsubscribe(sub);
    --ctx.open_streams;
  }
  // A copy would unsubscribe and lower the count a second time when destroyed.
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  RouteContext& ctx;
  std::shared_ptr<FeedSubscriber> sub;
  bool greeted = false;
  // Starts at construction, so the first heartbeat is due one full interval after opening.
  std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
};

template <typename F>
void with_source(const httplib::Request& req, httplib::Response& res, F f) {
  if (auto s = source_param(req, res)) f(*s);
}

}  // namespace

void add_telemetry_routes(HttpRoutes& server, RouteContext& ctx) {
  server.Get("/stats", [&ctx](const httplib::Request& req, httplib::Response& res) {
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.stats(mode_of(req), s, now_ms())); });
  });
  server.Get("/stats/providers", [&ctx](const httplib::Request& req, httplib::Response& res) {
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.providers(mode_of(req), s, now_ms())); });
  });
  server.Get("/stats/spending", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto days = int_param(req, res, "days", 30, 1, 366);
    if (!days) return;
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.spending(mode_of(req), s, now_ms(), *days)); });
  });
  server.Get("/stats/burn_rate", [&ctx](const httplib::Request& req, httplib::Response& res) {
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.burn_rate(mode_of(req), s, now_ms())); });
  });
  server.Get("/stats/web_limits", [](const httplib::Request& req, httplib::Response& res) {
    // Filled by the browser extension's ingest; until it reports, nothing is known and no
    // provider entry is invented.
    reply(res, 200, json{{"mode", to_string(mode_of(req))}, {"available", false}});
  });
  server.Get("/stats/usage_series", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // The upper bound is 24 * 92 = 2208 hours, that is 92 days.
    const auto hours = int_param(req, res, "hours", 24, 1, 24 * 92);
    if (!hours) return;
    const std::string bucket = req.has_param("bucket") ? req.get_param_value("bucket") : "hour";
    if (bucket != "hour" && bucket != "day") {
      reply_error(res, 400, "bucket must be hour or day");
      return;
    }
    const std::string provider = req.get_param_value("provider");
    if (!provider.empty() && !valid_identifier(provider)) {
      reply_error(res, 400, "provider must be a provider key");
      return;
    }
    with_source(req, res, [&](Source s) {
      // Only hour and day get this far, so a single bool carries the choice.
      reply(res, 200, ctx.stats.usage_series(mode_of(req), s, provider, *hours, bucket == "day", now_ms()));
    });
  });
  server.Get("/replay/recent", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto count = int_param(req, res, "count", 80, 1, 500);
    if (!count) return;
    reply(res, 200, ctx.stats.replay(mode_of(req), *count));
  });
  server.Get("/terminal/recent", [&ctx](const httplib::Request& req, httplib::Response& res) {
    const auto count = int_param(req, res, "count", 80, 1, 400);
    if (!count) return;
    const Mode mode = mode_of(req);
    json entries = json::array();
    for (auto& e : ctx.feed.recent(mode, static_cast<std::size_t>(*count))) entries.push_back(std::move(e));
    reply(res, 200, json{{"mode", to_string(mode)}, {"entries", entries}});
  });
  server.Get("/stream/terminal", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // With the default of 16, a request that finds 16 streams open gets a 503 before anything is
    // subscribed.
    if (ctx.open_streams.load() >= ctx.max_streams) {
      reply_error(res, 503, "Too many open terminal streams.");
      return;
    }
    // Shared, because both lambdas below hold it and must be copyable; the last copy to go runs
    // the destructor.
    auto state = std::make_shared<StreamState>(ctx, ctx.feed.subscribe(mode_of(req)));
    // Tells an nginx proxy in front not to hold events back in its buffer.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [state](std::size_t, httplib::DataSink& sink) {
          if (!state->greeted) {
            state->greeted = true;
            // Sends the headers at once so the page sees the stream open.
            if (!sink.write(": connected\n\n", 13)) return false;
          }
          // Shutdown ends the stream even with messages waiting, whereas ended() turns true only
          // once the queue is empty, so those are still delivered.
          if (state->ctx.stopping.load() || state->sub->ended()) {
            sink.done();
            return true;
          }
          // The wait is short because stopping and the heartbeat are looked at only between waits,
          // so either is noticed about 250 ms late at worst.
          if (auto msg = state->sub->next(std::chrono::milliseconds(250))) {
            // The message is compact JSON with newlines escaped, so one data line holds it and the
            // blank line closes the event.
            const std::string frame = "data: " + *msg + "\n\n";
            state->last_write = std::chrono::steady_clock::now();
            return sink.write(frame.data(), frame.size());
          }
          if (std::chrono::steady_clock::now() - state->last_write >= state->ctx.heartbeat) {
            state->last_write = std::chrono::steady_clock::now();
            // A line starting with a colon is a comment in the event-stream format, so the page
            // sees no event. The size below leaves out the terminating zero.
            static constexpr char kBeat[] = ": heartbeat\n\n";
            return sink.write(kBeat, sizeof kBeat - 1);
          }
          // Returning true without writing keeps the connection open and leads to another call.
          return true;
        },
        [state](bool) {});
  });
}

}  // namespace tarn::backend
