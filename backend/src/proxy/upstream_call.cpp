#include "proxy/upstream_call.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarn::proxy {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

const char* to_string(UpstreamError e) {
  switch (e) {
    case UpstreamError::none: return "success";
    case UpstreamError::connect: return "could not connect";
    case UpstreamError::tls: return "TLS handshake failed";
    case UpstreamError::verify: return "the server certificate could not be verified";
    case UpstreamError::timeout: return "no answer within the deadline";
    case UpstreamError::write: return "the request could not be sent";
    case UpstreamError::read: return "the answer broke off";
    case UpstreamError::cancelled: return "cancelled";
  }
  return "failed";
}

namespace {

constexpr std::uint32_t kMaxAnswerHead = 64 * 1024;
constexpr std::size_t kPiece = 32 * 1024;  // the bounded buffer between provider and client

class Call final : public UpstreamCall, public std::enable_shared_from_this<Call> {
 public:
  Call(net::any_io_executor executor, UpstreamPool& pool, UpstreamTimeouts timeouts, UpstreamRequest request, Events events)
      : executor_(std::move(executor)),
        pool_(pool),
        timeouts_(timeouts),
        req_(std::move(request)),
        ev_(std::move(events)),
        origin_(split_origin(req_.origin)),
        timer_(executor_),
        resolver_(executor_) {}

  void start() {
    head_ = req_.method + " " + req_.target + " HTTP/1.1\r\nHost: " + origin_.host_header + "\r\n";
    for (const auto& [name, value] : req_.headers) head_ += name + ": " + value + "\r\n";
    if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT" || req_.method == "PATCH")
      head_ += "Content-Length: " + std::to_string(req_.body.size()) + "\r\n";
    head_ += "\r\n";
    conn_ = pool_.take(req_.origin, executor_);
    if (conn_) return send();
    connect();
  }

  void resume() override {
    waiting_ = false;
    if (!conn_ || !parser_) return;
    if (parser_->is_done()) return finish(UpstreamError::none);
    arm(timeouts_.read);
    parser_->get().body().data = piece_.data();
    parser_->get().body().size = piece_.size();
    with_stream([&](auto& s) {
      http::async_read_some(s, buffer_, *parser_, bound([](Call& c, beast::error_code ec, std::size_t) { c.on_body(ec); }));
    });
  }

  void cancel() override {
    cancelled_ = true;
    resolver_.cancel();
    if (conn_) conn_->close();
    // Between two pieces nothing is read that could notice the close.
    if (waiting_) {
      waiting_ = false;
      net::post(executor_, [self = shared_from_this()] { self->finish(UpstreamError::cancelled); });
    }
  }

 private:
  template <class F>
  auto bound(F f) {
    return net::bind_executor(executor_, [self = shared_from_this(), f](auto... args) { f(*self, args...); });
  }

  template <class F>
  void with_stream(F&& f) {
    if (conn_->tls) f(*conn_->tls);
    else f(*conn_->plain);
  }

  // The deadline of the step in progress: past it the connection is closed under the step.
  // Moving it later costs no timer operation: the timer, when it fires early, waits on.
  void arm(std::chrono::milliseconds d) {
    deadline_ = std::chrono::steady_clock::now() + d;
    if (!timer_waiting_ || timer_.expiry() > deadline_) wait_for_deadline();
  }

  void wait_for_deadline() {
    timer_waiting_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait(net::bind_executor(executor_, [weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec == net::error::operation_aborted || !self) return;  // moved earlier, or the call ended
      self->timer_waiting_ = false;
      if (!self->conn_) return;
      if (std::chrono::steady_clock::now() < self->deadline_) return self->wait_for_deadline();
      self->timed_out_ = true;
      self->conn_->close();
    }));
  }

  UpstreamError why(UpstreamError stage) const {
    if (cancelled_) return UpstreamError::cancelled;
    if (timed_out_) return UpstreamError::timeout;
    return stage;
  }

  void connect() {
    conn_ = std::make_unique<UpstreamConnection>();
    conn_->origin = req_.origin;
    if (origin_.tls) conn_->tls.emplace(executor_, pool_.tls_context());
    else conn_->plain.emplace(executor_);
    arm(timeouts_.connect);
    beast::error_code ec;
    const auto address = net::ip::make_address(origin_.host, ec);
    if (!ec) {
      const tcp::endpoint ep(address, static_cast<unsigned short>(std::stoi(origin_.port)));
      conn_->socket().async_connect(ep, bound([](Call& c, beast::error_code e) { c.on_connect(e); }));
      return;
    }
    resolver_.async_resolve(origin_.host, origin_.port,
                            bound([](Call& c, beast::error_code e, const tcp::resolver::results_type& found) {
                              if (e || c.cancelled_) return c.fail(c.why(UpstreamError::connect), false);
                              net::async_connect(c.conn_->socket(), found,
                                                 net::bind_executor(c.executor_, [self = c.shared_from_this()](
                                                                                   beast::error_code e2, const tcp::endpoint&) {
                                                   self->on_connect(e2);
                                                 }));
                            }));
  }

  void on_connect(beast::error_code ec) {
    if (ec || cancelled_) return fail(why(UpstreamError::connect), false);
    conn_->socket().set_option(tcp::no_delay(true), ec);
    if (!conn_->tls) return send();
    beast::error_code ip_ec;
    net::ip::make_address(origin_.host, ip_ec);
    if (ip_ec)  // SNI names hosts only
      SSL_ctrl(conn_->tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(origin_.host.c_str()));
    conn_->tls->set_verify_callback(net::ssl::host_name_verification(origin_.host));
    conn_->tls->async_handshake(net::ssl::stream_base::client, bound([](Call& c, beast::error_code e) {
      if (!e && !c.cancelled_) return c.send();
      const bool verify = e.category() == net::error::get_ssl_category() &&
                          ERR_GET_REASON(static_cast<unsigned long>(e.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED;
      c.fail(c.why(verify ? UpstreamError::verify : UpstreamError::tls), false);
    }));
  }

  void send() {
    arm(timeouts_.read);
    const std::array<net::const_buffer, 2> out{net::buffer(head_), net::buffer(req_.body)};
    with_stream([&](auto& s) {
      net::async_write(s, out, bound([](Call& c, beast::error_code ec, std::size_t) {
        if (ec || c.cancelled_) return c.fail(c.why(UpstreamError::write), true);
        c.read_head();
      }));
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kMaxAnswerHead);
    parser_->body_limit(boost::none);
    if (req_.method == "HEAD") parser_->skip(true);
    with_stream([&](auto& s) {
      http::async_read_header(s, buffer_, *parser_, bound([](Call& c, beast::error_code ec, std::size_t) { c.on_head(ec); }));
    });
  }

  void on_head(beast::error_code ec) {
    if (ec || cancelled_) return fail(why(UpstreamError::read), true);
    const auto& msg = parser_->get();
    const int status = static_cast<int>(msg.result_int());
    if (status >= 100 && status < 200 && status != 101) return read_head();  // interim answers are not relayed
    backend::Headers headers;
    for (const auto& f : msg) headers.emplace(std::string(f.name_string()), std::string(f.value()));
    waiting_ = true;
    ev_.head(status, std::move(headers));
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec || cancelled_) return finish(why(UpstreamError::read));
    const std::size_t got = piece_.size() - parser_->get().body().size;
    if (got > 0) {
      waiting_ = true;
      return ev_.data(std::string_view(piece_.data(), got));
    }
    resume();
  }

  void finish(UpstreamError e) {
    timer_.cancel();
    timer_waiting_ = false;
    if (e == UpstreamError::none && !cancelled_ && parser_->keep_alive() && buffer_.size() == 0)
      pool_.give_back(std::move(conn_));
    else if (conn_) conn_->close();
    auto done = std::move(ev_.done);
    ev_ = {};
    if (done) done(e);
  }

  void fail(UpstreamError e, bool sent) {
    timer_.cancel();
    timer_waiting_ = false;
    if (conn_) conn_->close();
    auto failed = std::move(ev_.failed);
    ev_ = {};
    if (failed) failed(e, sent);
  }

  net::any_io_executor executor_;
  UpstreamPool& pool_;
  UpstreamTimeouts timeouts_;
  UpstreamRequest req_;
  Events ev_;
  Origin origin_;
  net::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool timer_waiting_ = false;
  tcp::resolver resolver_;
  std::unique_ptr<UpstreamConnection> conn_;
  std::string head_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  std::array<char, kPiece> piece_;  // not cleared: only bytes read into it are used
  bool cancelled_ = false;
  bool timed_out_ = false;
  bool waiting_ = false;  // an event was handed over and no read runs until resume()
};

}  // namespace

std::shared_ptr<UpstreamCall> start_upstream_call(net::any_io_executor executor, UpstreamPool& pool,
                                                  UpstreamTimeouts timeouts, UpstreamRequest request,
                                                  UpstreamCall::Events events) {
  auto call = std::make_shared<Call>(std::move(executor), pool, timeouts, std::move(request), std::move(events));
  call->start();
  return call;
}

}  // namespace tarn::proxy
