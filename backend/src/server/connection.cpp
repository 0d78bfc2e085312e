#include "server/connection.hpp"

#include <array>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>

#include "server/async_answer.hpp"
#include "server/wire.hpp"

namespace tarn::backend {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool proxy_target(std::string_view t) { return t == "/proxy" || t.starts_with("/proxy/") || t.starts_with("/proxy?"); }

}  // namespace

Connection::Connection(ServerState& state, tcp::socket socket, std::uint64_t id)
    : state_(state),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(state.options.max_head_bytes + 64 * 1024),
      id_(id) {
  beast::error_code ec;
  peer_ = socket_.remote_endpoint(ec);
}

Connection::~Connection() {
  std::lock_guard lock(state_.mu);
  state_.connections.erase(id_);
}

void Connection::start() {
  net::post(socket_.get_executor(), [self = shared_from_this()] { self->read_head(); });
}

void Connection::close() {
  net::post(socket_.get_executor(), [self = shared_from_this()] {
    self->timer_.cancel();
    if (self->taken_) return;
    beast::error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
  });
}

// Moving the deadline later costs nothing: the timer, when it fires early, waits on; only a
// deadline earlier than the timer's re-arms it. A connection's deadline moves with every
// request, so re-arming each time would cost a system call or two per request.
void Connection::expire_after(std::chrono::steady_clock::duration d) {
  deadline_ = std::chrono::steady_clock::now() + d;
  if (!timer_waiting_ || timer_.expiry() > deadline_) wait_for_deadline();
}

void Connection::no_deadline() { deadline_ = std::chrono::steady_clock::time_point::max(); }

void Connection::wait_for_deadline() {
  timer_waiting_ = true;
  timer_.expires_at(deadline_);
  timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
    auto self = weak.lock();
    if (!self || ec == net::error::operation_aborted) return;  // moved earlier, or closed
    self->timer_waiting_ = false;
    if (self->deadline_ == std::chrono::steady_clock::time_point::max()) return;
    if (std::chrono::steady_clock::now() < self->deadline_) return self->wait_for_deadline();
    // Past it: whatever was waiting on the socket ends with operation_aborted.
    beast::error_code ignored;
    self->socket_.close(ignored);
  });
}

std::optional<Connection::Waiting> Connection::waiting() const {
  const std::int64_t since = waiting_since_ns_.load();
  if (since == 0 || evicted_) return std::nullopt;
  return Waiting{since, proven_.load()};
}

bool Connection::evict() {
  if (waiting_since_ns_.load() == 0 || evicted_.exchange(true)) return false;
  close();
  return true;
}

bool Connection::proxied() const { return proxy_target(parser_->get().target()); }

void Connection::read_head() {
  busy_ = false;
  waiting_since_ns_ = std::chrono::steady_clock::now().time_since_epoch().count();
  if (state_.is_stopping()) return close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_.options.max_head_bytes));
  parser_->body_limit(state_.options.max_proxy_body);
  expire_after(state_.options.head_deadline);
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_head(ec, n); });
}

void Connection::on_head(beast::error_code ec, std::size_t head_bytes) {
  waiting_since_ns_ = 0;
  // The buffer's own bound stops a head that never ends; the parser's limit and this count
  // bound one that does.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
      (!ec && head_bytes > state_.options.max_head_bytes))
    return refuse(431, "Request header fields too large.");
  if (ec == http::error::body_limit) return refuse_body();
  if (ec) {
    // A client gone, idle past the deadline, or trickling its head too slowly: closed. A
    // malformed first request is answered; bytes after an answered request that do not form
    // one (a body longer than it said) only end the connection.
    const bool gone = ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
                      ec == net::error::connection_reset || ec == net::error::operation_aborted;
    if (!gone && served_ == 0) return refuse(400, "Bad request.");
    return close();
  }
  busy_ = true;
  proven_ = true;
  const bool proxy = proxied();
  const std::uint64_t limit = proxy ? state_.options.max_proxy_body : state_.options.max_page_body;
  if (parser_->content_length() && *parser_->content_length() > limit) return refuse_body();
  parser_->body_limit(limit);
  body_deadline_ = proxy ? state_.options.proxy_body_deadline : state_.options.page_body_deadline;
  if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    expire_after(state_.options.write_deadline);
    net::async_write(socket_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code wec, std::size_t) {
      if (wec) return self->close();
      self->read_body();
    });
    return;
  }
  read_body();
}

void Connection::read_body() {
  expire_after(body_deadline_);
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return self->refuse_body();
    if (ec) return self->close();
    self->on_request();
  });
}

// A body past the limit is never read: the guards answer from the head, and the connection is
// closed after the answer.
void Connection::refuse_body() {
  auto req = wire::request_of(parser_->get(), peer_, false);
  if (!req) return refuse(400, "Bad request.");
  auto x = std::make_shared<Exchange>();
  x->req = std::move(*req);
  state_.routes.refuse_unread(x->req, x->res, 413);
  x->close = true;
  answer(std::move(x));
}

void Connection::refuse(int status, const char* detail) {
  auto text = std::make_shared<std::string>(wire::bare_answer(status, detail));
  expire_after(state_.options.write_deadline);
  net::async_write(socket_, net::buffer(*text),
                   [self = shared_from_this(), text](beast::error_code, std::size_t) { self->close(); });
}

void Connection::on_request() {
  auto& msg = parser_->get();
  auto req = wire::request_of(msg, peer_, true);
  if (!req) return refuse(400, "Bad request: the target is not a path with an optional query.");
  auto x = std::make_shared<Exchange>();
  x->req = std::move(*req);
  x->close = !msg.keep_alive();
  const RouteTable::Entry* route = state_.routes.admit(x->req, x->res);
  if (!route) return answer(std::move(x));
  if (route->lane == RouteTable::Lane::async) return run_async(*route, std::move(x));
  no_deadline();
  net::post(state_.pool_of(route->lane), [self = shared_from_this(), route, x] {
    self->state_.routes.run(*route, x->req, x->res);
    net::post(self->socket_.get_executor(), [self, x] { self->answer(x); });
  });
}

void Connection::run_async(const RouteTable::Entry& route, std::shared_ptr<Exchange> x) {
  no_deadline();
  auto writer = std::make_shared<AsyncAnswer>(shared_from_this(), std::move(x));
  try {
    route.async(writer);
  } catch (...) {
    // As for any handler: the exception handler's answer, unless the route has begun its own.
    writer->fail(std::current_exception());
  }
}

void Connection::answer(std::shared_ptr<Exchange> x) {
  x->close = state_.routes.finish(x->req, x->res, x->close);
  auto head = std::make_shared<std::string>(wire::head_of(x->res, wire::Framing::length));
  const bool with_body = x->req.method != "HEAD" && !x->res.body.empty();
  expire_after(state_.options.write_deadline);
  const std::array<net::const_buffer, 2> out{net::buffer(*head), with_body ? net::buffer(x->res.body) : net::const_buffer()};
  net::async_write(socket_, out, [self = shared_from_this(), x, head](beast::error_code ec, std::size_t) {
    self->answered(!ec, x->close);
  });
}

void Connection::answered(bool ok, bool close_after) {
  ++served_;
  if (!ok || close_after) return close();
  read_head();
}

}  // namespace tarn::backend
