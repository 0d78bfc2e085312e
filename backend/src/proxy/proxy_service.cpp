
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "proxy/admission.hpp"
#include "proxy/cost.hpp"
#include "proxy/headers.hpp"
#include "proxy/json_scan.hpp"
#include "proxy/stream_relay.hpp"
#include "proxy/ws_relay.hpp"
#include "proxy/model_key.hpp"
#include "proxy/proxy_host.hpp"
#include "proxy/shared_admission.hpp"
#include "proxy/upstream_call.hpp"
#include "proxy/upstream_pool.hpp"
#include "proxy/usage.hpp"
#include "http/answer_writer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>

namespace tarn::proxy {

namespace {

using Clock = std::chrono::system_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::optional<std::string> project_from(const backend::Request& req, const std::string& header) {
  if (!req.has_header(header.c_str())) return std::nullopt;
  std::string v = req.get_header_value(header.c_str());
  std::size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  v = v.substr(b, e - b + 1);
  if (v.size() > 200) return std::nullopt;
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return v;
}

// True when the request carries the backend's own capture label (see ProxyConfig).
bool internal_assistant_call(const backend::Request& req, const std::string& secret) {
  if (secret.empty() || !req.has_header("X-Tarn-Capture")) return false;
  const std::string want = "assistant_cloud " + secret;
  const std::string got = req.get_header_value("X-Tarn-Capture");
  if (got.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  return diff == 0;
}

// The value of the form field `name` in a multipart body, empty when absent.
std::string multipart_field(std::string_view body, const std::string& content_type, std::string_view name) {
  std::size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return {};
  std::string boundary = content_type.substr(at + 9);
  if (std::size_t semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  const std::string wanted = "name=\"" + std::string(name) + "\"";
  for (std::size_t part = body.find(delimiter); part != std::string_view::npos;) {
    const std::size_t head_end = body.find("\r\n\r\n", part);
    if (head_end == std::string_view::npos) return {};
    const std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (next == std::string_view::npos) return {};
    const std::string_view head = body.substr(part, head_end - part);
    if (head.find(wanted) != std::string_view::npos && head.find("filename=") == std::string_view::npos)
      return std::string(body.substr(head_end + 4, std::min<std::size_t>(next - head_end - 4, 256)));
    part = next + 2;
  }
  return {};
}

// Everything a request leaves behind when it ends: the settled ledger entry and its row.
struct Outcome {
  Usage usage;
  bool usage_complete = false;
  bool estimated = false;
  int status = 0;
  bool upstream_billed_unknown = false;  // failed after the request was sent
};

class Service final : public ProxyService {
 public:
  Service(ProxyHost& host, ProxyConfig config) : host_(host), config_(std::move(config)), pool_(config_) {}
  ~Service() override { stop(); }

  Result<void> prepare() override {
    auto cat = Catalogue::load(config_.catalogue_path);
    if (!cat) return fail(cat.error());
    catalogue_ = std::make_unique<Catalogue>(std::move(*cat));
    if (auto tls = pool_.prepare(); !tls) return fail(tls.error());
    for (const ProviderRoute& r : provider_routes()) {
      std::string url(r.default_base);
      if (auto it = config_.upstream_overrides.find(std::string(r.key)); it != config_.upstream_overrides.end())
        url = it->second;
      auto base = parse_upstream_base(url);
      if (!base) return fail("TARN_PROXY_UPSTREAM_ for " + std::string(r.key) + ": " + base.error());
      bases_[std::string(r.key)] = *base;
    }
    return {};
  }

  void seed_ledger() override {
    SeedState state = SeedState::failed;
    std::string what = "cannot read the spend history";
    try {
      if (auto trust = pool_.load_trust(); !trust) {
        what = "cannot load the certificates it verifies providers with";
        throw std::runtime_error(trust.error());
      }
      const std::int64_t now = now_ms();
      std::int64_t since = std::min<std::int64_t>(now - 30LL * 86'400'000, host_.budget_cycle_start_ms(now));
      ledger_.seed(host_.spend_since(since), [](std::string_view m) { return policy_model_key(m); });
      state = SeedState::ready;
    } catch (const std::exception& e) {
      FeedEntry entry;
      entry.time_ms = now_ms();
      entry.level = "warning";
      entry.kind = "proxy_error";
      entry.message = "The API proxy " + what + ", so it refuses every request: " + e.what();
      host_.post_feed(std::move(entry));
    }
    {
      std::lock_guard lock(seed_mu_);
      seed_state_ = state;
    }
    seed_cv_.notify_all();
  }

  void register_routes(const RouteAdder& add) override {
    for (const ProviderRoute& r : provider_routes()) {
      const ProviderRoute* route = &r;
      std::string pattern = std::string(r.mount) + "(/.*)?";
      auto handler = [this, route](std::shared_ptr<backend::AnswerWriter> w) { handle(*route, std::move(w)); };
      for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) add(method, pattern, handler);
    }
  }

  void stop() override {
    {
      std::lock_guard lock(streams_mu_);  // a request between its check and its registration still sees it
      stopping_ = true;
      for (auto& [id, a] : active_)
        boost::asio::post(a.executor, [relay = a.relay] {
          if (auto r = relay.lock()) r->cancel();
        });
    }
    admission_pool_.join();  // admissions in progress hand their calls on, which then see stopping_
    {
      std::lock_guard lock(seed_mu_);  // a request between its check and its wait still wakes
    }
    seed_cv_.notify_all();
    pool_.stop_all();
    std::unique_lock lock(streams_mu_);
    streams_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return in_flight_ == 0; });
  }

  nlohmann::json enforced_scope_spend() const override {
    if (!wait_for_seed()) return nlohmann::json::object();
    auto settings = host_.settings();
    auto policy = policy_for(*settings);
    std::int64_t now = now_ms();
    return ledger_.scope_spend(*policy, now, cycle_start(now));
  }

 private:
  enum class SeedState { pending, ready, failed };

  SeedState seed_state() const {
    std::lock_guard lock(seed_mu_);
    return seed_state_;
  }

  // True once the ledger holds the spend history.
  bool wait_for_seed() const {
    std::unique_lock lock(seed_mu_);
    seed_cv_.wait_for(lock, config_.seed_wait, [&] { return seed_state_ != SeedState::pending || stopping_; });
    return seed_state_ == SeedState::ready;
  }

  // Compiled once per settings revision, outside the lock, so a large policy never holds up
  // requests that already have theirs.
  std::shared_ptr<const Policy> policy_for(const ProxySettings& s) const {
    {
      std::lock_guard lock(policy_mu_);
      if (policy_ && policy_revision_ == s.revision) return policy_;
    }
    auto compiled = std::make_shared<const Policy>(compile_policy(s));
    std::lock_guard lock(policy_mu_);
    if (!policy_ || policy_revision_ < s.revision) {
      policy_ = compiled;
      policy_revision_ = s.revision;
    }
    return policy_revision_ == s.revision ? policy_ : compiled;
  }

  // The Tarn month holding `now`, asked of the host once a month: a month is at most 31 days
  // (and an hour, across a clock change), so 32 days after its start lies in the next one.
  std::int64_t cycle_start(std::int64_t now) const {
    std::lock_guard lock(cycle_mu_);
    if (now < cycle_start_ || now >= cycle_end_) {
      cycle_start_ = host_.budget_cycle_start_ms(now);
      cycle_end_ = host_.budget_cycle_start_ms(cycle_start_ + 32LL * 86'400'000);
      if (cycle_end_ <= now) cycle_end_ = now + 1;  // a host without months: ask again next time
    }
    return cycle_start_;
  }

  static backend::Response refusal(const ProviderRoute& route, RefusalKind kind, const std::string& message,
                                   std::int64_t retry_after_s = 1) {
    Refusal r = make_refusal(route.dialect, kind, message);
    backend::Response res;
    res.status = r.status;
    res.set_header("X-Tarn-Blocked", kind == RefusalKind::rate_limit ? "rate_limit"
                                     : kind == RefusalKind::budget    ? "budget"
                                     : kind == RefusalKind::kill_switch ? "kill_switch"
                                                                         : "error");
    if (kind == RefusalKind::rate_limit) res.set_header("Retry-After", std::to_string(std::max<std::int64_t>(1, retry_after_s)));
    if (kind == RefusalKind::spend_unrecordable) res.set_header("Retry-After", "30");
    res.set_content(r.body, "application/json");
    return res;
  }

  // Answers with a refusal that leaves no row.
  static void refuse(const ProviderRoute& route, RefusalKind kind, const std::string& message, backend::AnswerWriter& w) {
    w.write_whole(refusal(route, kind, message));
  }

  void feed(const char* level, const char* kind, const std::string& message, const RequestScope& scope,
            std::optional<RefusedFor> refused = std::nullopt) {
    FeedEntry e;
    e.refused = std::move(refused);
    e.time_ms = now_ms();
    e.level = level;
    e.kind = kind;
    e.message = message;
    e.provider = scope.provider;
    e.model = scope.model;
    e.project = scope.project;
    host_.post_feed(std::move(e));
  }

  void record(const ProxySettings& settings, backend::UsageRow row, const std::string& reservation = {},
              std::int64_t tokens = 0) {
    // Spend counts in the shared ledger also while recording is off, as it does in the local one.
    if (config_.shared && (settings.api_recording_enabled || !row.blocked))
      config_.shared->settle(reservation, row, tokens, now_ms());
    if (!settings.api_recording_enabled) return;
    host_.usage_sink().record(std::move(row));
  }

  backend::UsageRow base_row(std::int64_t t0, const RequestScope& scope, const CatalogueModel* model,
                             const backend::Request& req) {
    backend::UsageRow row;
    row.time_ms = t0;
    row.mode = backend::Mode::live;
    row.source = backend::Source::api;
    row.capture = internal_assistant_call(req, config_.internal_capture_secret) ? backend::CaptureMethod::assistant_cloud
                                                                                : backend::CaptureMethod::proxy_request;
    row.provider = scope.provider;
    row.model = model ? model->id : scope.model;
    row.project = scope.project;
    row.endpoint = req.path;  // never the query: it may carry a key
    return row;
  }

  // Runs on the client connection's loop: nothing here may block.
  void handle(const ProviderRoute& route, std::shared_ptr<backend::AnswerWriter> w) {
    const std::int64_t t0 = now_ms();
    auto settings = host_.settings();
    if (stopping_) {
      refuse(route, RefusalKind::upstream_unreachable, "Tarn's proxy is stopping; the request was not sent.", *w);
      return;
    }
    if (seed_state() == SeedState::pending)
      return await_seed(route, std::move(w), std::move(settings), t0, std::chrono::steady_clock::now() + config_.seed_wait);
    admit(route, std::move(w), std::move(settings), t0);
  }

  // Requests that come before the spend history is read wait for it on a timer of their
  // connection, not on a thread.
  void await_seed(const ProviderRoute& route, std::shared_ptr<backend::AnswerWriter> w,
                  std::shared_ptr<const ProxySettings> settings, std::int64_t t0,
                  std::chrono::steady_clock::time_point deadline) {
    auto timer = std::make_shared<boost::asio::steady_timer>(w->executor(), std::chrono::milliseconds(10));
    timer->async_wait([this, &route, w, settings, t0, deadline, timer](const boost::system::error_code&) {
      if (seed_state() == SeedState::pending && !stopping_ && std::chrono::steady_clock::now() < deadline)
        return await_seed(route, w, settings, t0, deadline);
      admit(route, w, settings, t0);
    });
  }

  // A large body is read, checked and edited on the proxy's own workers, so the loop that
  // serves its connection (and the pages' and the shell's on it) never waits for a scan of
  // megabytes; the answer or the upstream call then goes on on the loop.
  void admit(const ProviderRoute& route, std::shared_ptr<backend::AnswerWriter> w,
             std::shared_ptr<const ProxySettings> settings, std::int64_t t0) {
    if (w->request().body.size() <= kBodyReadOnTheLoop) return check(route, std::move(w), std::move(settings), t0, true);
    boost::asio::post(admission_pool_, [this, &route, w = std::move(w), settings = std::move(settings), t0]() mutable {
      check(route, std::move(w), std::move(settings), t0, false);
    });
  }

  // Runs `step` on the connection's loop: at once when `on_loop`, else posted there.
  template <class Step>
  static void on_the_loop(backend::AnswerWriter& w, bool on_loop, Step step) {
    if (on_loop) return step();
    boost::asio::post(w.executor(), std::move(step));
  }

  void check(const ProviderRoute& route, std::shared_ptr<backend::AnswerWriter> w,
             std::shared_ptr<const ProxySettings> settings, std::int64_t t0, bool on_loop) {
    const backend::Request& req = w->request();
    auto refuse_here = [&](RefusalKind kind, const std::string& message) {
      on_the_loop(*w, on_loop, [w, &route, kind, message] { refuse(route, kind, message, *w); });
    };
    auto policy = policy_for(*settings);
    std::string_view target(req.target);
    std::string_view raw_path = target.substr(0, target.find('?'));
    std::string_view query = raw_path.size() < target.size() ? target.substr(raw_path.size() + 1) : std::string_view();
    // The raw target keeps the client's percent-encoding; a mount written with escapes falls
    // back to the decoded path.
    std::string rest = raw_path.substr(0, route.mount.size()) == route.mount
                           ? std::string(raw_path.substr(route.mount.size()))
                           : req.path.substr(std::min(req.path.size(), route.mount.size()));
    if (stopping_) return refuse_here(RefusalKind::upstream_unreachable, "Tarn's proxy is stopping; the request was not sent.");
    if (seed_state() != SeedState::ready)
      return refuse_here(RefusalKind::upstream_unreachable,
                         "Tarn's proxy has not loaded its spend history, so it cannot check the limits; the request was not sent.");
    // A WebSocket is relayed where the provider offers one (OpenAI's Responses); elsewhere the
    // handshake is answered here, unsent and without a row, and a client told "426" goes on
    // over plain HTTP. A handshake itself is never a row: each message it carries is.
    if (asks_for_websocket(req.get_header_value("Upgrade"))) {
      if (route.key == "openai" && rest == "/responses" && req.method == "GET")
        return on_the_loop(*w, on_loop, [this, &route, w, rest, q = std::string(query)] { relay_websocket(route, w, rest, q); });
      return refuse_here(RefusalKind::upgrade_unsupported,
                         "Tarn's proxy does not relay WebSocket connections; send the request over HTTP.");
    }
    if (req.body.size() > config_.max_request_body)
      return refuse_here(RefusalKind::bad_request, "Request body is larger than the proxy accepts.");
    // A call is answered only while its spend can be kept.
    if (settings->api_recording_enabled)
      if (auto why = host_.usage_sink().why_rows_cannot_be_kept()) return refuse_here(RefusalKind::spend_unrecordable, *why);

    // The server keeps the body as sent, multipart forms included: it is forwarded byte for byte.
    std::string body = req.body;
    RequestInfo info = read_request(route.dialect, rest, query, body);
    info.endpoint = classify_endpoint(route.dialect, req.method, rest);
    if (req.get_header_value("Content-Type").starts_with("multipart/form-data"))
      info.model = multipart_field(body, req.get_header_value("Content-Type"), "model");
    if (info.too_deep)
      return refuse_here(RefusalKind::bad_request,
                         "The request body nests deeper than " + std::to_string(kMaxBodyNesting) + " levels.");
    RequestScope scope{std::string(route.key), info.model, policy_model_key(info.model),
                       project_from(req, config_.project_header)};
    AdmissionInput in{policy.get(), catalogue_.get(), &ledger_, scope, &info, t0, cycle_start(t0),
                      route.dialect == Dialect::google || info.json_body};
    Decision d = decide(in);
    if (d.flight) host_.flight_event(*d.flight, t0, d.flight_status);
    Admitted a{&route, std::move(w), std::move(settings), t0, std::move(d), std::move(info), std::move(scope),
               std::move(body), std::move(rest), std::string(query)};
    auto sr = shared_request(*policy, a.decision, a.info, t0, in.cycle_start_ms);
    if (!sr) {
      if (on_loop) return proceed(std::move(a));
      auto held = std::make_shared<Admitted>(std::move(a));
      boost::asio::post(held->w->executor(), [this, held] { proceed(std::move(*held)); });
      return;
    }
    // Shared limits are asked of the shared ledger; the call goes on when it answers.
    auto held = std::make_shared<Admitted>(std::move(a));
    ask_shared(std::move(*sr), policy, held->w->executor(), [this, held, policy](const SharedVerdict& v) {
      apply_shared(held->decision, v, policy->flight.mode, held->t0);
      proceed(std::move(*held));
    });
  }

  // What the shared ledger is asked about a call the local ledger admitted; nothing when no
  // shared limit applies to it.
  std::optional<SharedRequest> shared_request(const Policy& policy, const Decision& d, const RequestInfo& info,
                                              std::int64_t t0, std::int64_t cycle_start_ms) {
    // A free call (a count, a listing) crosses no dollar limit, here or on the shared ledger.
    if (!d.forward || !config_.shared || free_endpoint(info.endpoint)) return std::nullopt;
    auto entries = config_.shared->shared_entries(policy, d.scope);
    if (entries.empty()) return std::nullopt;
    return SharedRequest{std::move(entries), d.scope, d.ticket->reserved, t0, cycle_start_ms,
                         policy.flight.mode == FlightMode::observe};
  }

  // `then` runs on `executor` with the verdict. It names entries of `policy`, which is kept
  // until the verdict has been used.
  template <typename Then>
  void ask_shared(SharedRequest sr, std::shared_ptr<const Policy> policy, boost::asio::any_io_executor executor,
                  Then then) {
    config_.shared->admit(std::move(sr), [executor, policy, then = std::move(then)](SharedVerdict v) {
      boost::asio::post(executor, [policy, then, v = std::move(v)] { then(v); });
    });
  }

  // A call admitted by the local ledger, on its way.
  struct Admitted {
    const ProviderRoute* route = nullptr;
    std::shared_ptr<backend::AnswerWriter> w;
    std::shared_ptr<const ProxySettings> settings;
    std::int64_t t0 = 0;
    Decision decision;
    RequestInfo info;
    RequestScope scope;
    std::string body, rest, query;
  };

  // Folds the shared ledger's verdict into the local decision.
  void apply_shared(Decision& d, const SharedVerdict& v, FlightMode mode, std::int64_t t0) {
    const bool observe = mode == FlightMode::observe;
    std::string reason;
    if (v.outcome == SharedVerdict::Outcome::blocked || (v.block && v.outcome == SharedVerdict::Outcome::admitted))
      reason = block_text(*v.block, d.scope.model) + " The limit is shared by every machine on the shared ledger.";
    else if (v.outcome == SharedVerdict::Outcome::unreachable)
      reason = v.message;
    d.shared_reservation = v.reservation;
    if (reason.empty()) return;
    if (observe || v.outcome == SharedVerdict::Outcome::admitted) {
      if (!d.observed) {
        d.observed = true;
        d.reason = reason;
        host_.flight_event(FlightEvent::observed, t0, "");
      }
      return;
    }
    ledger_.release(*d.ticket);
    d.ticket.reset();
    d.forward = false;
    d.rerouted = false;
    d.reason = std::move(reason);
    d.refusal = RefusalKind::budget;
  }

  void proceed(Admitted a) {
    const ProviderRoute& route = *a.route;
    std::shared_ptr<backend::AnswerWriter> w = std::move(a.w);
    const backend::Request& req = w->request();
    auto settings = std::move(a.settings);
    const std::int64_t t0 = a.t0;
    Decision d = std::move(a.decision);
    const RequestInfo info = std::move(a.info);
    const RequestScope scope = std::move(a.scope);
    std::string body = std::move(a.body), rest = std::move(a.rest);
    const std::string query = std::move(a.query);

    if (!d.forward) {
      // The row is queued before the refusal goes out, so a client that has its answer can
      // count on the row.
      backend::Response res = refusal(route, d.refusal, d.reason, d.retry_after_s);
      record_refusal(*settings, d, scope, t0, req, res.status);
      w->write_whole(std::move(res));
      return;
    }
    if (d.rerouted) {
      if (route.dialect == Dialect::google) rest = replace_path_model(rest, d.scope.model);
      else if (std::string b = replace_body_model(body, d.scope.model); !b.empty()) body = std::move(b);
    }
    const bool added_usage = should_add_stream_usage(route.key, rest, info);
    if (added_usage)
      if (std::string b = add_stream_usage(body); !b.empty()) body = std::move(b);

    UpstreamRequest up = upstream_request(route, req, rest, query);
    up.headers.emplace("Accept-Encoding", "identity");
    up.body = std::move(body);

    auto ctx = admitted_context(route, std::move(settings), t0, std::move(d), info, scope, req, req.method);
    forward(ctx, std::move(w), std::move(up), added_usage);
  }

  // The row and feed entry of a call refused before it was sent.
  void record_refusal(const ProxySettings& settings, const Decision& d, const RequestScope& scope, std::int64_t t0,
                      const backend::Request& req, int status) {
    feed("block", "proxy_block", d.reason, scope, d.refused);
    backend::UsageRow row = base_row(t0, scope, d.model, req);
    row.cost_usd = 0.0;  // never sent, never billed
    row.status = status;
    row.blocked = true;
    row.block_reason = d.reason;
    row.latency_ms = now_ms() - t0;
    record(settings, std::move(row));
  }

  struct RequestContext {
    std::int64_t t0 = 0;
    const ProviderRoute* route = nullptr;
    std::shared_ptr<const ProxySettings> settings;
    Decision decision;
    RequestInfo info;
    backend::UsageRow row;
    std::string method;
  };

  // An admitted call on its way out, with the feed entries of an observe or a reroute.
  std::shared_ptr<RequestContext> admitted_context(const ProviderRoute& route, std::shared_ptr<const ProxySettings> settings,
                                                   std::int64_t t0, Decision d, const RequestInfo& info,
                                                   const RequestScope& scope, const backend::Request& req,
                                                   std::string method) {
    if (d.observed) feed("warning", "proxy_observe", "Observed (not blocked): " + d.reason, scope);
    if (d.rerouted) feed("warning", "proxy_reroute", d.reason, d.scope);
    auto ctx = std::make_shared<RequestContext>();
    ctx->t0 = t0;
    ctx->route = &route;
    ctx->settings = std::move(settings);
    ctx->decision = std::move(d);
    ctx->info = info;
    ctx->row = base_row(t0, ctx->decision.scope, ctx->decision.model, req);
    ctx->row.observed = ctx->decision.observed;
    if (ctx->decision.observed || ctx->decision.rerouted) ctx->row.block_reason = ctx->decision.reason;
    ctx->method = std::move(method);
    return ctx;
  }

  void finish(RequestContext& ctx, UsageTracker& tracker, int status, bool answer_lost) {
    AnswerFacts facts;
    facts.seen = tracker.usage();
    facts.usage_complete = tracker.complete();
    facts.any_usage = tracker.any_usage();
    facts.text_chars = tracker.text_chars();
    facts.input_estimate = ctx.info.input_estimate;
    facts.free_call = free_endpoint(ctx.info.endpoint);
    facts.generative = !ctx.info.model.empty() && !facts.free_call;
    facts.read_only = ctx.method == "GET" || ctx.method == "DELETE" || ctx.method == "HEAD";
    facts.status = status;
    facts.answer_lost = answer_lost;
    Settlement settled = settle_answer(facts, ctx.decision.model);
    const Usage& usage = settled.usage;
    const Cost& cost = settled.cost;
    const bool estimated = settled.estimated;
    if (ctx.decision.ticket) ledger_.settle(*ctx.decision.ticket, cost.usd, usage.total(), now_ms());
    backend::UsageRow& row = ctx.row;
    row.input_tokens = usage.input;
    row.output_tokens = usage.output;
    row.cached_input_tokens = usage.cached_input;
    row.cache_creation_tokens = usage.cache_creation;
    row.cost_usd = cost.usd;
    row.cost_partial = cost.partial;
    row.cost_estimated = estimated;
    row.status = status;
    row.latency_ms = now_ms() - ctx.t0;
    record(*ctx.settings, std::move(row), ctx.decision.shared_reservation, usage.total());
  }

  void upstream_failed(RequestContext& ctx, UpstreamError e, bool sent, backend::AnswerWriter& w) {
    std::string msg = "Tarn could not reach the " + std::string(ctx.route->key) + " API (" + to_string(e) + ").";
    backend::Response res = refusal(*ctx.route, RefusalKind::upstream_unreachable, msg);
    feed("warning", "proxy_error", msg, ctx.decision.scope);
    UsageTracker none(ctx.route->dialect);
    finish(ctx, none, res.status, sent);
    w.write_whole(std::move(res));
  }

  // Counts requests in flight so stop() can wait for their rows.
  struct InFlight {
    InFlight(Service& s, std::uint64_t i) : svc(s), id(i) {}
    ~InFlight() {
      std::lock_guard lock(svc.streams_mu_);
      svc.active_.erase(id);
      --svc.in_flight_;
      svc.streams_cv_.notify_all();
    }
    Service& svc;
    std::uint64_t id;
  };

  // The provider's request for a client's: its base and the rest of the path, the query without
  // the local token, the headers without hop-by-hop ones and Tarn's own.
  UpstreamRequest upstream_request(const ProviderRoute& route, const backend::Request& req, const std::string& rest,
                                   std::string_view query) const {
    const UpstreamBase& base = bases_.at(std::string(route.key));
    UpstreamRequest up;
    up.origin = base.origin;
    up.method = req.method;
    const std::string upstream_query = forward_query(query);
    up.target = base.prefix + rest + (upstream_query.empty() ? std::string() : "?" + upstream_query);
    const std::string connection = req.get_header_value("Connection");
    for (const auto& [name, value] : req.headers)
      if (forward_request_header(name, connection) && !boost::beast::iequals(name, config_.project_header))
        up.headers.emplace(name, value);
    return up;
  }

  // One WebSocket of the Responses API: each "response.create" the client sends is admitted
  // like a request and, once its response ends, settled and recorded from the usage of that
  // response's events (see admit_message).
  struct WsTurn {
    std::shared_ptr<RequestContext> ctx;
    UsageTracker tracker{Dialect::openai};
  };
  struct WsSocket {
    std::deque<WsTurn> turns;  // responses asked for and not ended, oldest first
    std::optional<std::string> project;
    std::shared_ptr<InFlight> inflight;
    bool closed = false;
  };
  // A "response.create" between its admission and its way out.
  struct WsMessage {
    std::shared_ptr<const ProxySettings> settings;
    std::int64_t t0 = 0;
    RequestInfo info;
    RequestScope scope;
    Decision decision;
    std::string text;
    std::function<void(WsVerdict)> decided;
  };

  void relay_websocket(const ProviderRoute& route, std::shared_ptr<backend::AnswerWriter> w, const std::string& rest,
                       std::string_view query) {
    const backend::Request& req = w->request();
    UpstreamRequest up = upstream_request(route, req, rest, query);
    auto sock = std::make_shared<WsSocket>();
    sock->project = project_from(req, config_.project_header);
    {
      std::lock_guard lock(streams_mu_);
      if (stopping_) return refuse(route, RefusalKind::upstream_unreachable, "Tarn's proxy is stopping; the request was not sent.", *w);
      ++in_flight_;
      sock->inflight = std::make_shared<InFlight>(*this, ++next_active_);
    }
    WsRelayHooks hooks;
    hooks.admit = [this, &route, sock, w](std::string message, std::function<void(WsVerdict)> decided) {
      admit_message(route, sock, w, std::move(message), std::move(decided));
    };
    hooks.seen = [this, sock](std::string_view message) {
      if (sock->turns.empty()) return;
      WsTurn& turn = sock->turns.front();
      turn.tracker.feed_event("", message);
      const bool failed = message.find("\"type\":\"error\"") != std::string_view::npos ||
                          message.find("\"response.failed\"") != std::string_view::npos;
      if (!turn.tracker.complete() && !failed) return;
      finish(*turn.ctx, turn.tracker, failed && !turn.tracker.complete() ? 500 : 200, false);
      sock->turns.pop_front();
    };
    hooks.declined = [this, &route, sock, w](UpstreamError e, int) {
      if (e != UpstreamError::none)
        refuse(route, RefusalKind::upstream_unreachable,
               "Tarn could not reach the " + std::string(route.key) + " API (" + to_string(e) + ").", *w);
      sock->inflight.reset();
    };
    hooks.closed = [this, sock] {
      // Responses the socket closed on: what was seen is kept, and marked as estimated.
      sock->closed = true;
      for (WsTurn& turn : sock->turns) finish(*turn.ctx, turn.tracker, 200, !turn.tracker.complete());
      sock->turns.clear();
      sock->inflight.reset();
    };
    UpstreamTimeouts timeouts{config_.connect_timeout, config_.read_timeout};
    auto executor = w->executor();
    const std::uint64_t id = sock->inflight->id;
    auto relay = start_ws_relay(std::move(w), pool_, timeouts, std::move(up), std::move(hooks));
    std::lock_guard lock(streams_mu_);
    if (sock->inflight) active_[id] = Active{relay, executor};
  }

  // A client message on a relayed WebSocket. A "response.create" is admitted as an HTTP call
  // is: kill switches, then the local ledger with its reservation and the flight rule (observe,
  // or a reroute that rewrites the message's model), then the shared ledger, whose answer is
  // awaited off the loop. Every other message goes on as it is, but one that cannot be read as
  // a JSON object is refused: what it asks for cannot be told.
  void admit_message(const ProviderRoute& route, const std::shared_ptr<WsSocket>& sock,
                     const std::shared_ptr<backend::AnswerWriter>& w, std::string message,
                     std::function<void(WsVerdict)> decided) {
    ObjectScan scan = scan_object(message);
    if (!scan.ok) {
      const std::string why = scan.too_deep ? "The message nests deeper than " + std::to_string(kMaxBodyNesting) + " levels"
                                            : "The message is not a JSON object";
      return decided(WsVerdict{false, error_event(make_refusal(Dialect::openai, RefusalKind::bad_request,
                                                                 why + "; it was not sent."))});
    }
    // Its type as the provider reads it: the last "type", escapes decoded.
    const JsonMember* type = scan.find("type");
    const nlohmann::json type_value =
        type ? nlohmann::json::parse(std::string_view(message).substr(type->value_begin, type->value_end - type->value_begin),
                                     nullptr, false)
             : nlohmann::json();
    if (type_value != "response.create") return decided(WsVerdict{true, std::move(message)});
    auto m = std::make_shared<WsMessage>();
    m->t0 = now_ms();
    m->settings = host_.settings();
    // As for a call over HTTP: a response is asked for only while its spend can be kept.
    if (m->settings->api_recording_enabled)
      if (auto why = host_.usage_sink().why_rows_cannot_be_kept())
        return decided(WsVerdict{false, error_event(make_refusal(Dialect::openai, RefusalKind::spend_unrecordable, *why))});
    auto policy = policy_for(*m->settings);
    m->info = read_request(Dialect::openai, "/responses", "", message);
    m->info.stream = true;
    m->scope = RequestScope{std::string(route.key), m->info.model, policy_model_key(m->info.model), sock->project};
    const std::int64_t cycle = cycle_start(m->t0);
    AdmissionInput in{policy.get(), catalogue_.get(), &ledger_, m->scope, &m->info, m->t0, cycle, m->info.json_body};
    m->decision = decide(in);
    if (m->decision.flight) host_.flight_event(*m->decision.flight, m->t0, m->decision.flight_status);
    m->text = std::move(message);
    m->decided = std::move(decided);
    auto sr = shared_request(*policy, m->decision, m->info, m->t0, cycle);
    if (!sr) return send_message(route, *sock, *w, *m);
    ask_shared(std::move(*sr), policy, w->executor(),
               [this, &route, sock, w, m, policy, inflight = sock->inflight](const SharedVerdict& v) {
                 apply_shared(m->decision, v, policy->flight.mode, m->t0);
                 if (!sock->closed) return send_message(route, *sock, *w, *m);
                 // The client or the provider left while the shared ledger was asked: the
                 // message was never sent.
                 if (m->decision.ticket) ledger_.release(*m->decision.ticket);
                 if (!m->decision.shared_reservation.empty()) config_.shared->release(m->decision.shared_reservation);
               });
  }

  // A refusal as the Responses WebSocket carries it: an "error" event with the HTTP status.
  static std::string error_event(const Refusal& r) {
    nlohmann::json event = nlohmann::json::parse(r.body, nullptr, false);
    if (!event.is_object()) event = nlohmann::json::object();
    event["type"] = "error";
    event["status"] = r.status;
    return event.dump();
  }

  // A decided "response.create": refused with an "error" event carrying Tarn's text and status
  // (and a blocked row), or sent on as a response of the socket.
  void send_message(const ProviderRoute& route, WsSocket& sock, backend::AnswerWriter& w, WsMessage& m) {
    const backend::Request& req = w.request();
    if (!m.decision.forward) {
      Refusal r = make_refusal(Dialect::openai, m.decision.refusal, m.decision.reason);
      record_refusal(*m.settings, m.decision, m.scope, m.t0, req, r.status);
      return m.decided(WsVerdict{false, error_event(r)});
    }
    if (m.decision.rerouted)
      if (std::string b = replace_body_model(m.text, m.decision.scope.model); !b.empty()) m.text = std::move(b);
    sock.turns.push_back(
        WsTurn{admitted_context(route, m.settings, m.t0, std::move(m.decision), m.info, m.scope, req, "POST")});
    m.decided(WsVerdict{true, std::move(m.text)});
  }

  void forward(const std::shared_ptr<RequestContext>& ctx, std::shared_ptr<backend::AnswerWriter> w, UpstreamRequest up,
               bool added_usage) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(streams_mu_);
      if (!stopping_) {
        ++in_flight_;
        id = ++next_active_;
      }
    }
    if (id == 0) {
      if (config_.shared) config_.shared->release(ctx->decision.shared_reservation);
      refuse(*ctx->route, RefusalKind::upstream_unreachable, "Tarn's proxy is stopping; the request was not sent.", *w);
      return;
    }
    auto inflight = std::make_shared<InFlight>(*this, id);
    RelayOptions options{ctx->route->dialect, ctx->info.stream, added_usage};
    UpstreamTimeouts timeouts{config_.connect_timeout, config_.read_timeout};
    backend::AnswerWriter* writer = w.get();
    RelayEnd end{[this, ctx, inflight, writer](UpstreamError e, bool sent) { upstream_failed(*ctx, e, sent, *writer); },
                 [this, ctx, inflight](UsageTracker& tracker, int status) { finish(*ctx, tracker, status, false); }};
    auto executor = w->executor();
    auto relay = start_relay(std::move(w), pool_, timeouts, std::move(up), options, std::move(end));
    std::lock_guard lock(streams_mu_);
    if (inflight.use_count() > 1) active_[inflight->id] = Active{relay, executor};
  }

  static constexpr std::size_t kBodyReadOnTheLoop = 256 * 1024;
  boost::asio::thread_pool admission_pool_{2};
  ProxyHost& host_;
  ProxyConfig config_;
  UpstreamPool pool_;
  std::unique_ptr<Catalogue> catalogue_;
  std::map<std::string, UpstreamBase> bases_;
  mutable Ledger ledger_;
  mutable std::mutex seed_mu_;
  mutable std::condition_variable seed_cv_;
  SeedState seed_state_ = SeedState::pending;

  mutable std::mutex policy_mu_;
  mutable std::shared_ptr<const Policy> policy_;
  mutable std::uint64_t policy_revision_ = 0;
  mutable std::mutex cycle_mu_;
  mutable std::int64_t cycle_start_ = 0;
  mutable std::int64_t cycle_end_ = 0;

  struct Active {
    std::weak_ptr<Relay> relay;
    boost::asio::any_io_executor executor;
  };
  std::mutex streams_mu_;  // guards in_flight_ and active_
  std::condition_variable streams_cv_;
  int in_flight_ = 0;
  std::uint64_t next_active_ = 0;
  std::map<std::uint64_t, Active> active_;  // upstream calls in flight, for stop()
  std::atomic<bool> stopping_{false};
};

}  // namespace

std::unique_ptr<ProxyService> make_proxy_service(ProxyHost& host, ProxyConfig config) {
  return std::make_unique<Service>(host, std::move(config));
}

}  // namespace tarn::proxy
