#include "proxy/stream_relay.hpp"

#include <charconv>
#include <optional>

#include "proxy/answer_scan.hpp"
#include "proxy/headers.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {

namespace {

// An answer up to this size is read whole before it is written, so one that breaks off can
// still be refused cleanly; a larger one is relayed as it arrives.
constexpr std::size_t kWholeAnswer = 256 * 1024;

std::optional<std::uint64_t> content_length(const backend::Headers& headers) {
  const auto it = headers.find("Content-Length");
  if (it == headers.end()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  if (ec != std::errc() || end != it->second.data() + it->second.size()) return std::nullopt;
  return n;
}

class RelayImpl final : public Relay, public std::enable_shared_from_this<RelayImpl> {
 public:
  RelayImpl(std::shared_ptr<backend::AnswerWriter> writer, RelayOptions options, RelayEnd end)
      : w_(std::move(writer)),
        opt_(options),
        end_(std::move(end)),
        tracker_(options.dialect),
        scan_([dialect = options.dialect](std::string_view key) { return UsageTracker::reads_member(key, dialect); }) {}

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
    length_ = drop_usage_ ? std::nullopt : content_length(headers);
    call_->resume();
  }

  // Reads usage from the piece as it passes and leaves what goes to the client in out_.
  void observe(std::string_view piece) {
    out_.clear();
    if (event_stream_) {
      sse_.feed(piece, [&](std::string_view n, std::string_view data, std::string_view raw) {
        tracker_.feed_event(n, data);
        if (drop_usage_ && !UsageTracker::is_usage_only_chunk(data)) out_.append(raw);
      });
      if (!drop_usage_) out_.assign(piece);
    } else {
      scan_.feed(piece);
      out_.assign(piece);
    }
  }

  void on_data(std::string_view piece) {
    observe(piece);
    if (!started_ && !opt_.streamed) {
      held_.append(out_);
      if (held_.size() < kWholeAnswer) return call_->resume();
      return start_body(held_);
    }
    if (!started_) return start_body(out_);
    if (out_.empty()) return call_->resume();
    w_->write_chunk(out_, written());
  }

  // At most one write is in flight: the next piece is read from the provider only once the
  // last one is written, so a slow client holds the provider back instead of filling memory.
  backend::AnswerWriter::Done written() {
    return [self = shared_from_this()](bool ok) {
      self->held_.clear();
      if (!ok) return self->cancel();  // the client went away: stop reading the provider
      self->call_->resume();
    };
  }

  void start_body(std::string_view first) {
    started_ = true;
    set_stream_type();
    if (length_) return w_->write_sized_head(std::move(res_), *length_, first, written());
    w_->write_head(std::move(res_), first, written());
  }

  void on_done(UpstreamError e) {
    if (!started_ && !opt_.streamed) {
      // A whole answer that broke off is no answer: the caller refuses it as unreachable.
      if (e != UpstreamError::none) return on_failed(e, true);
      read_final_usage();
      res_.set_content(std::move(held_), content_type_.empty() ? "application/octet-stream" : content_type_);
      // Settled first: a client that has its answer can count on the row (a kill right after
      // the answer must not lose it).
      settle();
      return w_->write_whole(std::move(res_));
    }
    read_final_usage();
    auto w = w_;
    const bool pending = !started_;
    started_ = true;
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

  void read_final_usage() {
    if (!event_stream_) {
      tracker_.feed_body(scan_.kept());
    } else if (!sse_.pending().empty() && !drop_usage_) {
      // A final event without its blank line still counts.
      sse_.feed("\n\n", [&](std::string_view n, std::string_view data, std::string_view) { tracker_.feed_event(n, data); });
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
  AnswerScan scan_;
  backend::Response res_;
  std::string content_type_, held_, out_;
  std::optional<std::uint64_t> length_;
  int status_ = 0;
  bool event_stream_ = false, drop_usage_ = false, started_ = false;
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
