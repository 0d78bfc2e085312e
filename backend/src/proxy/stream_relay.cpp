#include "proxy/stream_relay.hpp"

#include "proxy/headers.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

namespace {
constexpr std::size_t kMaxCapturedBody = 8u << 20;  // non-SSE streamed bodies kept for usage parsing

class RelayImpl final : public Relay, public std::enable_shared_from_this<RelayImpl> {
 public:
  RelayImpl(std::shared_ptr<backend::AnswerWriter> writer, RelayOptions options, RelayEnd end)
      : w_(std::move(writer)), opt_(options), end_(std::move(end)), tracker_(options.dialect) {}

  void start(UpstreamPool& pool, UpstreamTimeouts timeouts, UpstreamRequest request) {
    auto self = shared_from_this();
    UpstreamCall::Events ev;
    ev.failed = [self](UpstreamError e, bool sent) { self->on_failed(e, sent); };
    ev.head = [self](int status, backend::Headers headers) { self->on_head(status, headers); };
    ev.data = [self](std::string_view piece) { self->on_data(piece); };
    ev.done = [self](UpstreamError e) { self->on_done(e); };
    call_ = start_upstream_call(w_->executor(), pool, timeouts, std::move(request), std::move(ev));
    if (opt_.streamed)
      w_->on_client_gone([weak = weak_from_this()] {
        if (auto s = weak.lock()) s->cancel();
      });
  }

  void cancel() override {
    if (call_) call_->cancel();
  }

 private:
  void on_failed(UpstreamError e, bool sent) {
    call_.reset();
    auto failed = std::move(end_.failed);
    end_ = {};
    if (failed) failed(e, sent);
  }

  void on_head(int status, const backend::Headers& headers) {
    status_ = status;
    res_.status = status;
    copy_response_headers(headers, res_);
    res_.relayed = true;
    auto ct = headers.find("Content-Type");
    content_type_ = ct == headers.end() ? std::string() : ct->second;
    event_stream_ = is_event_stream(content_type_);
    drop_usage_ = opt_.drop_usage_chunk && event_stream_;
    head_pending_ = true;
    call_->resume();
  }

  void on_data(std::string_view piece) {
    if (!opt_.streamed) {
      body_.append(piece);
      return call_->resume();
    }
    out_.clear();
    if (event_stream_) {
      sse_.feed(piece, [&](std::string_view n, std::string_view data, std::string_view raw) {
        tracker_.feed_event(n, data);
        if (drop_usage_ && !UsageTracker::is_usage_only_chunk(data)) out_.append(raw);
      });
      if (!drop_usage_) out_.assign(piece);
    } else {
      if (captured_.size() + piece.size() <= kMaxCapturedBody) captured_.append(piece);
      out_.assign(piece);
    }
    auto written = [self = shared_from_this()](bool ok) {
      if (!ok) return self->cancel();  // the client went away: stop reading the provider
      self->call_->resume();
    };
    if (head_pending_) {
      head_pending_ = false;
      set_stream_type();
      return w_->write_head(std::move(res_), out_, std::move(written));
    }
    if (out_.empty()) return call_->resume();
    w_->write_chunk(out_, std::move(written));
  }

  void on_done(UpstreamError e) {
    if (!opt_.streamed) {
      // A whole answer that broke off is no answer: the caller refuses it as unreachable.
      if (e != UpstreamError::none) return on_failed(e, true);
      if (event_stream_) {
        SseSplitter sse;
        sse.feed(body_, [&](std::string_view n, std::string_view data, std::string_view) { tracker_.feed_event(n, data); });
      } else {
        tracker_.feed_body(body_);
      }
      res_.set_content(std::move(body_), content_type_.empty() ? "application/octet-stream" : content_type_.c_str());
      // Settled first: a client that has its answer can count on the row (a kill right after
      // the answer must not lose it).
      settle();
      return w_->write_whole(std::move(res_));
    }
    if (!event_stream_) {
      tracker_.feed_body(captured_);
    } else if (!sse_.pending().empty() && !drop_usage_) {
      // A final event without its blank line still counts.
      sse_.feed("\n\n", [&](std::string_view n, std::string_view data, std::string_view) { tracker_.feed_event(n, data); });
    }
    auto w = w_;
    const bool pending = head_pending_;
    head_pending_ = false;
    if (pending) set_stream_type();
    settle();
    if (e != UpstreamError::none) {
      // An upstream that broke mid-answer must not look complete to the client.
      w->end(false);
    } else if (pending) {
      w->write_head(std::move(res_), {}, [w](bool ok) { w->end(ok); });
    } else {
      w->end(true);
    }
  }

  void set_stream_type() {
    res_.set_header("Content-Type", content_type_.empty() ? "application/octet-stream" : content_type_);
  }

  void settle() {
    call_.reset();
    auto finished = std::move(end_.finished);
    end_ = {};
    if (finished) finished(tracker_, status_);
  }

  std::shared_ptr<backend::AnswerWriter> w_;
  RelayOptions opt_;
  RelayEnd end_;
  std::shared_ptr<UpstreamCall> call_;
  UsageTracker tracker_;
  SseSplitter sse_;
  backend::Response res_;
  std::string content_type_, body_, captured_, out_;
  int status_ = 0;
  bool event_stream_ = false, drop_usage_ = false, head_pending_ = false;
};

}  // namespace

bool is_event_stream(const std::string& content_type) {
  return content_type.find("text/event-stream") != std::string::npos;
}

void copy_response_headers(const backend::Headers& from, backend::Response& res) {
  auto it = from.find("Connection");
  const std::string connection = it == from.end() ? std::string() : it->second;
  for (const auto& [name, value] : from)
    if (forward_response_header(name, connection)) res.headers.emplace(name, value);
}

std::shared_ptr<Relay> start_relay(std::shared_ptr<backend::AnswerWriter> writer, UpstreamPool& pool,
                                   UpstreamTimeouts timeouts, UpstreamRequest request, RelayOptions options,
                                   RelayEnd end) {
  auto relay = std::make_shared<RelayImpl>(std::move(writer), options, std::move(end));
  relay->start(pool, timeouts, std::move(request));
  return relay;
}

}  // namespace tarn::proxy
