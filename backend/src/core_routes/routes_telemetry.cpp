#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "system/system.hpp"
#include "http/route_json.hpp"
#include "core_routes/routes.hpp"

namespace tarn::backend {
namespace {

using nlohmann::json;

// One open event stream, on its connection's loop: written whenever the feed has something
// (the subscription wakes it), a heartbeat after a quiet spell, ended when the feed closes or
// the page goes away. No thread waits on it.
class TerminalStream : public std::enable_shared_from_this<TerminalStream> {
 public:
  TerminalStream(RouteContext& c, std::shared_ptr<AnswerWriter> w)
      : ctx_(c), w_(std::move(w)), timer_(w_->executor()) {
    ++ctx_.open_streams;
  }
  ~TerminalStream() {
    if (sub_) ctx_.feed.unsubscribe(sub_);
    --ctx_.open_streams;
  }
  TerminalStream(const TerminalStream&) = delete;
  TerminalStream& operator=(const TerminalStream&) = delete;

  void start() {
    auto executor = w_->executor();
    sub_ = ctx_.feed.subscribe(w_->request().mode, [weak = weak_from_this(), executor] {
      boost::asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->pump();
      });
    });
    w_->on_client_gone([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(false);
    });
    Response res;
    res.set_header("X-Accel-Buffering", "no");
    res.set_header("Content-Type", "text/event-stream");
    // The head goes out at once, so the page sees the stream open.
    static constexpr std::string_view kGreeting = ": connected\n\n";
    writing_ = true;
    w_->write_head(std::move(res), kGreeting, [self = shared_from_this()](bool ok) { self->written(ok); });
  }

 private:
  void written(bool ok) {
    writing_ = false;
    if (!ok) return finish(false);
    last_write_ = std::chrono::steady_clock::now();
    pump();
  }

  void pump() {
    if (writing_ || done_) return;
    if (ctx_.stopping.load() || sub_->ended()) return finish(true);
    out_.clear();
    for (const std::string& m : sub_->take_all()) out_ += "data: " + m + "\n\n";
    if (out_.empty() && std::chrono::steady_clock::now() - last_write_ >= ctx_.heartbeat) out_ = ": heartbeat\n\n";
    if (!out_.empty()) {
      writing_ = true;
      w_->write_chunk(out_, [self = shared_from_this()](bool ok) { self->written(ok); });
      return;
    }
    timer_.expires_at(last_write_ + ctx_.heartbeat);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->pump();
    });
  }

  void finish(bool complete) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    w_->end(complete);
  }

  RouteContext& ctx_;
  std::shared_ptr<AnswerWriter> w_;
  std::shared_ptr<FeedSubscriber> sub_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point last_write_ = std::chrono::steady_clock::now();
  std::string out_;
  bool writing_ = false;
  bool done_ = false;
};

template <typename F>
void with_source(const Request& req, Response& res, F f) {
  if (auto s = source_param(req, res)) f(*s);
}

}  // namespace

void add_telemetry_routes(RouteTable& routes, RouteContext& ctx) {
  routes.get("/stats", [&ctx](const Request& req, Response& res) {
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.stats(mode_of(req), s, ctx.system.now_ms())); });
  });
  routes.get("/stats/providers", [&ctx](const Request& req, Response& res) {
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.providers(mode_of(req), s, ctx.system.now_ms())); });
  });
  routes.get("/stats/spending", [&ctx](const Request& req, Response& res) {
    const auto days = int_param(req, res, "days", 30, 1, 366);
    if (!days) return;
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.spending(mode_of(req), s, ctx.system.now_ms(), *days)); });
  });
  routes.get("/stats/burn_rate", [&ctx](const Request& req, Response& res) {
    with_source(req, res, [&](Source s) { reply(res, 200, ctx.stats.burn_rate(mode_of(req), s, ctx.system.now_ms())); });
  });
  routes.get("/stats/web_limits", [](const Request& req, Response& res) {
    // Filled by the browser extension's ingest; until it reports, nothing is known and no
    // provider entry is invented.
    reply(res, 200, json{{"mode", to_string(mode_of(req))}, {"available", false}});
  });
  routes.get("/stats/usage_series", [&ctx](const Request& req, Response& res) {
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
      reply(res, 200, ctx.stats.usage_series(mode_of(req), s, provider, *hours, bucket == "day", ctx.system.now_ms()));
    });
  });
  routes.get("/replay/recent", [&ctx](const Request& req, Response& res) {
    const auto count = int_param(req, res, "count", 80, 1, 500);
    if (!count) return;
    reply(res, 200, ctx.stats.replay(mode_of(req), *count));
  });
  routes.get("/terminal/recent", [&ctx](const Request& req, Response& res) {
    const auto count = int_param(req, res, "count", 80, 1, 400);
    if (!count) return;
    const Mode mode = mode_of(req);
    json entries = json::array();
    for (auto& e : ctx.feed.recent(mode, static_cast<std::size_t>(*count))) entries.push_back(std::move(e));
    reply(res, 200, json{{"mode", to_string(mode)}, {"entries", entries}});
  });
  routes.add_async("GET", "/stream/terminal", [&ctx](std::shared_ptr<AnswerWriter> w) {
    if (ctx.open_streams.load() >= ctx.max_streams) {
      Response res;
      reply_error(res, 503, "Too many open terminal streams.");
      w->write_whole(std::move(res));
      return;
    }
    std::make_shared<TerminalStream>(ctx, std::move(w))->start();
  });
}

}  // namespace tarn::backend
