#include "server/event_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <algorithm>
#include <array>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarn::backend {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

bool proxy_target(std::string_view t) { return t == "/proxy" || t.starts_with("/proxy/") || t.starts_with("/proxy?"); }
bool stream_target(std::string_view t) { return t.starts_with("/stream/"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void parse_query(std::string_view q, httplib::Params& out) {
  while (!q.empty()) {
    const std::size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    out.emplace(percent_decode(pair.substr(0, eq), true),
                eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 529: return "Site is overloaded";
    default: return status < 400 ? "OK" : "Error";
  }
}

// A bare answer written by the server itself (the request could not be read).
std::string bare_answer(int status, const std::string& detail, const char* extra_header = nullptr) {
  const std::string body = "{\"detail\":\"" + detail + "\"}";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: application/json\r\n";
  if (extra_header) out += extra_header;
  return out + "\r\n" + body;
}

}  // namespace

struct EventServer::Impl {
  struct Connection;

  Impl(const HttpRoutes& r, EventServerOptions o)
      : routes(r),
        options(o),
        ioc(1),
        acceptor(ioc),
        page_pool(static_cast<std::size_t>(o.page_workers)),
        proxy_pool(static_cast<std::size_t>(o.proxy_workers)),
        stream_pool(static_cast<std::size_t>(o.stream_workers)),
        slow_pool(static_cast<std::size_t>(o.slow_workers)) {}

  void accept();
  void close_idle();

  const HttpRoutes& routes;
  EventServerOptions options;
  // Before the loop: connections still queued in it when it is destroyed reach these.
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
  int deferred = 0;  // async answers in progress
  // One single-threaded loop per thread: a connection and its upstream calls stay on the loop
  // that accepted them, so an answer never waits for a wake of another thread.
  net::io_context ioc;
  std::vector<std::unique_ptr<net::io_context>> more_loops;
  std::size_t next_loop = 0;
  net::io_context& loop_for_next() {
    const std::size_t i = next_loop++ % (more_loops.size() + 1);
    return i == 0 ? ioc : *more_loops[i - 1];
  }
  tcp::acceptor acceptor;
  net::thread_pool page_pool, proxy_pool, stream_pool, slow_pool;
};

struct EventServer::Impl::Connection : std::enable_shared_from_this<Connection> {
  Connection(Impl& s, tcp::socket socket, std::uint64_t id_)
      : server(s), stream(std::move(socket)), buffer(s.options.max_head_bytes + 64 * 1024), id(id_) {}

  ~Connection() {
    std::lock_guard lock(server.mu);
    server.connections.erase(id);
  }

  void read_head() {
    busy = false;
    if (server_stopping()) return close();
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server.options.max_head_bytes));
    parser->body_limit(server.options.max_proxy_body);
    stream.expires_after(server.options.head_deadline);
    http::async_read_header(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->on_head(ec, n);
    });
  }

  void on_head(beast::error_code ec, std::size_t head_bytes) {
    // The buffer's own bound stops a head that never ends; the parser's limit and this count
    // bound one that does.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
        (!ec && head_bytes > server.options.max_head_bytes))
      return refuse(431, "Request header fields too large.");
    if (ec == http::error::body_limit) return refuse_body();
    if (ec) {
      // A client gone, idle past the deadline, or trickling its head too slowly: closed. A
      // malformed first request is answered; bytes after an answered request that do not
      // form one (a body longer than it said) only end the connection.
      const bool gone = ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
                        ec == net::error::connection_reset || ec == net::error::operation_aborted;
      if (!gone && served == 0) return refuse(400, "Bad request.");
      return close();
    }
    busy = true;
    auto& msg = parser->get();
    const bool proxy = proxy_target(msg.target());
    const std::uint64_t limit = proxy ? server.options.max_proxy_body : server.options.max_page_body;
    if (parser->content_length() && *parser->content_length() > limit) return refuse_body();
    parser->body_limit(limit);
    body_deadline = proxy ? server.options.proxy_body_deadline : server.options.page_body_deadline;
    if (beast::iequals(msg[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      stream.expires_after(server.options.write_deadline);
      net::async_write(stream, net::buffer(*cont), [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
        if (wec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    stream.expires_after(body_deadline);
    http::async_read(stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse_body();
      if (ec) return self->close();
      self->on_request();
    });
  }

  // A body past the limit is never read: the guards answer from the head, and the connection
  // is closed after the answer.
  void refuse_body() {
    auto req = std::make_shared<httplib::Request>(request_of(parser->get(), false));
    dispatch_on(server.page_pool, [self = shared_from_this(), req] {
      httplib::Response res;
      self->server.routes.refuse_unread(*req, res, 413);
      self->write_response(*req, res);
      self->close();
    });
  }

  void refuse(int status, const char* detail) {
    auto text = std::make_shared<std::string>(bare_answer(status, detail));
    stream.expires_after(server.options.write_deadline);
    net::async_write(stream, net::buffer(*text),
                     [self = shared_from_this(), text](beast::error_code, std::size_t) { self->close(); });
  }

  httplib::Request request_of(http::request<http::string_body>& msg, bool with_body) {
    httplib::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const std::size_t q = req.target.find('?');
    req.path = percent_decode(std::string_view(req.target).substr(0, q), false);
    if (q != std::string::npos) parse_query(std::string_view(req.target).substr(q + 1), req.params);
    req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : msg) req.headers.emplace(std::string(f.name_string()), std::string(f.value()));
    if (with_body) req.body = std::move(msg.body());
    beast::error_code ec;
    const auto peer = stream.socket().remote_endpoint(ec);
    if (!ec) {
      req.remote_addr = peer.address().to_string();
      req.remote_port = peer.port();
    }
    return req;
  }

  template <class F>
  void dispatch_on(net::thread_pool& pool, F&& f) {
    stream.expires_never();
    net::post(pool, std::forward<F>(f));
  }

  enum class Lane { page, proxy, stream, slow };

  Lane lane_of(const http::request<http::string_body>& msg) const {
    const std::string_view target = msg.target();
    if (proxy_target(target)) return Lane::proxy;
    if (stream_target(target)) return Lane::stream;
    if (!server.routes.has_slow_routes()) return Lane::page;
    const std::string path = percent_decode(target.substr(0, target.find('?')), false);
    return server.routes.is_slow(std::string(msg.method_string()), path) ? Lane::slow : Lane::page;
  }

  net::thread_pool& pool_of(Lane lane) {
    switch (lane) {
      case Lane::proxy: return server.proxy_pool;
      case Lane::stream: return server.stream_pool;
      case Lane::slow: return server.slow_pool;
      case Lane::page: break;
    }
    return server.page_pool;
  }

  struct Job {
    std::shared_ptr<httplib::Request> req;
    bool keep_alive = false;
    bool asked_close = false;
  };

  Job job_of_parsed() {
    auto& msg = parser->get();
    Job job;
    job.keep_alive = msg.keep_alive();
    job.asked_close = beast::iequals(msg[http::field::connection], "close");
    job.req = std::make_shared<httplib::Request>(request_of(msg, true));
    return job;
  }

  void on_request() {
    const Lane lane = lane_of(parser->get());
    Job job = job_of_parsed();
    if (lane == Lane::proxy && server.routes.has_async_routes()) return run_inline(std::move(job));
    dispatch_on(pool_of(lane), [self = shared_from_this(), lane, job] { self->work(lane, job); });
  }

  // Proxied requests are answered from the loop: their handlers only check the request and
  // start the upstream call, so no thread waits on a provider.
  void run_inline(Job job);

  struct Writer;

  // On a worker: answers the request, then keeps the connection for as long as the client keeps
  // it busy. A kept-alive agent's next call comes within microseconds; handing every request
  // from the loop to a worker would cost two thread wakes each. Only a next request that is
  // complete at once stays here (and only on the same lane); anything slower goes back to the
  // loop with its deadlines.
  void work(Lane lane, Job job) {
    for (;;) {
      httplib::Response res;
      server.routes.dispatch(*job.req, res, job.asked_close);
      const bool written = write_response(*job.req, res);
      ++served;
      const bool close_after = !written || !job.keep_alive || res.get_header_value("Connection") == "close";
      if (close_after) return close();
      auto next = next_on_worker(lane);
      if (!next) return;
      job = std::move(*next);
    }
  }

  // Reads the socket from a worker, waiting for data at most until `until`.
  struct WorkerReader {
    int fd;
    std::chrono::steady_clock::time_point until;

    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
      const net::mutable_buffer b = *net::buffer_sequence_begin(buffers);
      for (;;) {
        const ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = beast::error_code(errno, boost::system::system_category());
          return 0;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
      }
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
      beast::error_code ec;
      const std::size_t n = read_some(buffers, ec);
      if (ec) throw beast::system_error(ec);
      return n;
    }
  };

  std::optional<Job> next_on_worker(Lane lane) {
    const int fd = stream.socket().native_handle();
    auto back_to_loop = [this](auto step) {
      net::post(stream.get_executor(), [self = shared_from_this(), step] { step(*self); });
      return std::nullopt;
    };
    pollfd p{fd, POLLIN, 0};
    if (server_stopping() || (buffer.size() == 0 && ::poll(&p, 1, 1) <= 0))
      return back_to_loop([](Connection& c) { c.read_head(); });
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server.options.max_head_bytes));
    parser->body_limit(server.options.max_proxy_body);
    constexpr auto kQuick = std::chrono::milliseconds(50);
    WorkerReader reader{fd, std::chrono::steady_clock::now() + kQuick};
    beast::error_code ec;
    const std::size_t head_bytes = http::read_header(reader, buffer, *parser, ec);
    if (ec == beast::error::timeout) {
      // A head still arriving: the loop reads the rest under the head deadline.
      return back_to_loop([](Connection& c) {
        c.stream.expires_after(c.server.options.head_deadline);
        http::async_read_header(c.stream, c.buffer, *c.parser,
                                [self = c.shared_from_this()](beast::error_code e, std::size_t n) { self->on_head(e, n); });
      });
    }
    auto& msg = parser->get();
    const bool plain = !ec && head_bytes <= server.options.max_head_bytes && lane_of(msg) == lane &&
                       !beast::iequals(msg[http::field::expect], "100-continue") &&
                       (!parser->content_length() || *parser->content_length() <= (lane == Lane::proxy
                                                                                       ? server.options.max_proxy_body
                                                                                       : server.options.max_page_body));
    if (!plain) return back_to_loop([ec, head_bytes](Connection& c) { c.on_head(ec, head_bytes); });
    busy = true;
    if (!parser->is_done()) {
      parser->body_limit(lane == Lane::proxy ? server.options.max_proxy_body : server.options.max_page_body);
      body_deadline = lane == Lane::proxy ? server.options.proxy_body_deadline : server.options.page_body_deadline;
      reader.until = std::chrono::steady_clock::now() + kQuick;
      http::read(reader, buffer, *parser, ec);
      if (ec == beast::error::timeout) return back_to_loop([](Connection& c) { c.read_body(); });
      if (ec == http::error::body_limit) return back_to_loop([](Connection& c) { c.refuse_body(); });
      if (ec) {
        close();
        return std::nullopt;
      }
    }
    return job_of_parsed();
  }

  // Writes from the worker thread straight to the socket, gathered in one system call where
  // the kernel takes it all: the loop leaves the socket alone while a request is handled, so
  // no hand-over is needed. Each wait for room is bounded by the write deadline.
  bool write_now(std::vector<net::const_buffer> buffers) {
    if (failed) return false;
    const int fd = stream.socket().native_handle();
    std::vector<iovec> iov;
    iov.reserve(buffers.size());
    for (const auto& b : buffers)
      if (b.size() > 0) iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
    std::size_t first = 0;
    const int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(server.options.write_deadline).count());
    while (first < iov.size()) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = iov.size() - first;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        pollfd p{fd, POLLOUT, 0};
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&p, 1, wait_ms) > 0 && !(p.revents & (POLLERR | POLLHUP)))
          continue;
        failed = true;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < iov.size()) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }

  // The status line and headers, with the framing header the body needs.
  static std::string head_of(const httplib::Request&, httplib::Response& res, bool chunked) {
    const bool provider = static_cast<bool>(res.content_provider_);
    if (chunked) {
      // The routes' common finish gives a bodiless answer "Content-Length: 0"; a chunked
      // answer must not carry both (strict parsers such as Node's refuse it).
      res.headers.erase("Content-Length");
      res.set_header("Transfer-Encoding", "chunked");
    } else if (provider) {
      res.set_header("Content-Length", std::to_string(res.content_length_));
    } else if (!res.has_header("Content-Length")) {
      res.set_header("Content-Length", std::to_string(res.body.size()));
    }
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason_phrase(res.status) + "\r\n";
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    return head;
  }

  bool write_response(const httplib::Request& req, httplib::Response& res) {
    const bool head_only = req.method == "HEAD";
    const bool provider = static_cast<bool>(res.content_provider_);
    const bool chunked = provider && res.is_chunked_content_provider_;
    std::string head = head_of(req, res, chunked);
    if (!provider || head_only) {
      if (head_only || res.body.empty()) return write_now({net::buffer(head)});
      return write_now({net::buffer(head), net::buffer(res.body)});  // one gathered write
    }
    if (!write_now({net::buffer(head)})) return false;
    bool finished = false;
    std::size_t offset = 0;
    httplib::DataSink sink;
    sink.write = [&](const char* data, std::size_t n) {
      if (n == 0) return !failed;
      char size[32];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      bool ok = chunked ? write_now({net::buffer(size, static_cast<std::size_t>(len)), net::buffer(data, n),
                                     net::buffer("\r\n", 2)})
                        : write_now({net::buffer(data, n)});
      offset += n;
      return ok;
    };
    sink.is_writable = [&] { return !failed; };
    sink.done = [&] {
      if (finished) return;
      finished = true;
      if (chunked) write_now({net::buffer("0\r\n\r\n", 5)});
    };
    while (!finished && !failed) {
      if (!res.content_provider_(offset, res.content_length_ > offset ? res.content_length_ - offset : 0, sink)) {
        failed = true;
        break;
      }
      if (!chunked && offset >= res.content_length_) finished = true;
    }
    res.content_provider_success_ = finished && !failed;
    return res.content_provider_success_;
  }

  void close() {
    net::post(stream.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream.close();
    });
  }

  bool server_stopping() {
    std::lock_guard lock(server.mu);
    return server.stopping;
  }

  Impl& server;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  const std::uint64_t id;
  std::atomic<bool> busy{false};
  std::atomic<bool> failed{false};
  std::chrono::seconds body_deadline{10};
  std::atomic<std::uint64_t> served{0};  // requests answered on this connection
};

// The async answer of one request; owns the connection until end() (or until it is dropped,
// which closes the connection).
struct EventServer::Impl::Connection::Writer final : AnswerWriter, std::enable_shared_from_this<Writer> {
  Writer(std::shared_ptr<Connection> conn, Job j) : c(std::move(conn)), job(std::move(j)) {
    std::lock_guard lock(c->server.mu);
    ++c->server.deferred;
  }
  ~Writer() override {
    if (!ended) c->close();
    std::lock_guard lock(c->server.mu);
    --c->server.deferred;
    c->server.cv.notify_all();
  }

  const httplib::Request& request() const override { return *job.req; }
  boost::asio::any_io_executor executor() override { return c->stream.get_executor(); }

  bool started() const { return begun; }

  void write_whole(httplib::Response res) override {
    begun = true;
    c->server.routes.finish_deferred(*job.req, res, job.asked_close);
    close_after = !job.keep_alive || res.get_header_value("Connection") == "close";
    head = head_of(*job.req, res, false);
    if (job.req->method != "HEAD") body = std::move(res.body);
    c->stream.expires_after(c->server.options.write_deadline);
    net::async_write(c->stream, std::array<net::const_buffer, 2>{net::buffer(head), net::buffer(body)},
                     [self = shared(), this](beast::error_code ec, std::size_t) { finished(!ec); });
  }

  void write_head(httplib::Response res, std::string_view first, Done done) override {
    begun = true;
    c->server.routes.finish_deferred(*job.req, res, job.asked_close);
    close_after = !job.keep_alive || res.get_header_value("Connection") == "close";
    head = head_of(*job.req, res, true);
    if (first.empty()) return send({net::buffer(head)}, std::move(done));
    chunk_size(first.size());
    send({net::buffer(head), net::buffer(size_line), net::buffer(first), net::buffer("\r\n", 2)}, std::move(done));
  }

  void write_chunk(std::string_view data, Done done) override {
    if (data.empty()) return net::post(executor(), [done = std::move(done)] { done(true); });
    chunk_size(data.size());
    send({net::buffer(size_line), net::buffer(data), net::buffer("\r\n", 2)}, std::move(done));
  }

  void end(bool complete) override {
    if (ended) return;
    if (!complete) {
      ended = true;
      gone = nullptr;
      c->close();
      return;
    }
    send({net::buffer("0\r\n\r\n", 5)}, [self = shared(), this](bool ok) { finished(ok); });
  }

  void on_client_gone(std::function<void()> f) override {
    gone = std::move(f);
    watch();
  }

 private:
  std::shared_ptr<Writer> shared() { return shared_from_this(); }

  void chunk_size(std::size_t n) {
    const int len = std::snprintf(size_buf, sizeof size_buf, "%zx\r\n", n);
    size_line = std::string_view(size_buf, static_cast<std::size_t>(len));
  }

  void send(std::vector<net::const_buffer> buffers, Done done) {
    c->stream.expires_after(c->server.options.write_deadline);
    pending = std::move(buffers);
    net::async_write(c->stream, pending, [self = shared(), done = std::move(done)](beast::error_code ec, std::size_t) {
      done(!ec);
    });
  }

  void finished(bool ok) {
    if (ended) return;
    ended = true;
    gone = nullptr;
    ++c->served;
    if (!ok || close_after) return c->close();
    c->read_head();
  }

  // A closed client shows as a readable socket with nothing to read; bytes of a next request
  // end the watch (they wait in the kernel for the next read).
  void watch() {
    c->stream.socket().async_wait(tcp::socket::wait_read, [self = shared(), this](beast::error_code ec) {
      if (ended || !gone) return;
      if (!ec) {
        char byte;
        const ssize_t n = ::recv(c->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch();
      }
      auto f = std::move(gone);
      gone = nullptr;
      f();
    });
  }

  std::shared_ptr<Connection> c;
  Job job;
  bool ended = false;
  bool begun = false;
  bool close_after = false;
  std::string head, body;
  char size_buf[24];
  std::string_view size_line;
  std::vector<net::const_buffer> pending;
  std::function<void()> gone;
};

void EventServer::Impl::Connection::run_inline(Job job) {
  stream.expires_never();
  httplib::Response res;
  const AsyncHandler* async = nullptr;
  server.routes.dispatch(*job.req, res, job.asked_close, &async);
  if (async) {
    auto writer = std::make_shared<Writer>(shared_from_this(), job);
    try {
      (*async)(writer);
    } catch (...) {
      // As for any handler: the exception handler's answer, unless the route has begun its own.
      if (!writer->started()) {
        httplib::Response broken;
        broken.status = 500;
        server.routes.handle_exception(*job.req, broken, std::current_exception());
        writer->write_whole(std::move(broken));
      }
    }
    return;
  }
  // A refusal of the guards or a 404: small, but written without blocking the loop.
  auto answer = std::make_shared<std::pair<std::string, std::string>>();
  const bool close_after = !job.keep_alive || res.get_header_value("Connection") == "close";
  answer->first = head_of(*job.req, res, false);
  if (job.req->method != "HEAD") answer->second = std::move(res.body);
  stream.expires_after(server.options.write_deadline);
  net::async_write(stream, std::array<net::const_buffer, 2>{net::buffer(answer->first), net::buffer(answer->second)},
                   [self = shared_from_this(), answer, close_after](beast::error_code ec, std::size_t) {
                     ++self->served;
                     if (ec || close_after) return self->close();
                     self->read_head();
                   });
}

void EventServer::Impl::accept() {
  // Each loop has one thread, so its executor already runs a connection's handlers one at a
  // time: no strand is needed.
  acceptor.async_accept(loop_for_next().get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by stop()
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu);
      if (!stopping && connections.size() < options.max_connections) {
        c = std::make_shared<Connection>(*this, std::move(socket), ++next_id);
        connections.emplace(c->id, c);
      }
    }
    if (c) {
      net::post(c->stream.get_executor(), [c] { c->read_head(); });
    } else {
      // Past the limit: a clean refusal, not a silent wait in the backlog.
      static const std::string busy_answer =
          bare_answer(503, "Too many connections to the local service; try again shortly.", "Retry-After: 1\r\n");
      socket.non_blocking(true, ec);
      socket.write_some(net::buffer(busy_answer), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
    accept();
  });
}

void EventServer::Impl::close_idle() {
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu);
    for (auto& [id, weak] : connections)
      if (auto c = weak.lock(); c && !c->busy) idle.push_back(std::move(c));
  }
  for (auto& c : idle) c->close();
}

namespace {
// A handler that throws (an async route's continuation, say) must not end the loop and with it
// every connection on it: the error is logged and the loop goes on.
void run_loop(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn-backend: an event handler failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tarn-backend: an event handler failed\n");
    }
  }
}
}  // namespace

EventServer::EventServer(const HttpRoutes& routes, EventServerOptions options)
    : impl_(std::make_unique<Impl>(routes, options)) {}

EventServer::~EventServer() { stop(); }

int EventServer::bind(const std::string& host, int port) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec) return -1;
  const tcp::endpoint ep(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return -1;
  }
  return a.local_endpoint().port();
}

void EventServer::run() {
  Impl& s = *impl_;
  int loop_count = s.options.loop_threads;
  if (loop_count <= 0) loop_count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 2, 8);
  for (int i = 1; i < loop_count; ++i) s.more_loops.push_back(std::make_unique<net::io_context>(1));
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.push_back(net::make_work_guard(s.ioc));
  for (auto& l : s.more_loops) guards.push_back(net::make_work_guard(*l));
  std::vector<std::thread> loops;
  loops.emplace_back([&s] { run_loop(s.ioc); });
  for (auto& l : s.more_loops) loops.emplace_back([ctx = l.get()] { run_loop(*ctx); });
  net::post(s.ioc, [&s] { s.accept(); });
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.stopping; });
  }
  std::promise<void> closed;
  net::post(s.ioc, [&s, &closed] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.close_idle();
    closed.set_value();
  });
  closed.get_future().wait();
  // Answers in progress end (proxied streams are cut by the proxy's own stop), then the
  // connections that are left.
  s.page_pool.join();
  s.proxy_pool.join();
  s.stream_pool.join();
  s.slow_pool.join();
  std::promise<void> all_closed;
  net::post(s.ioc, [&s, &all_closed] {
    std::vector<std::shared_ptr<Impl::Connection>> rest;
    {
      std::lock_guard lock(s.mu);
      for (auto& [id, weak] : s.connections)
        if (auto c = weak.lock()) rest.push_back(std::move(c));
    }
    for (auto& c : rest) c->close();
    all_closed.set_value();
  });
  all_closed.get_future().wait();
  {
    // Async answers end on the loop once their connections are closed (the proxy's stop has
    // cancelled their upstream calls); stopping the loop earlier would drop them unsettled.
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(5), [&] { return s.deferred == 0; });
  }
  guards.clear();
  s.ioc.stop();
  for (auto& l : s.more_loops) l->stop();
  for (auto& t : loops) t.join();
}

void EventServer::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
}

std::size_t EventServer::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

}  // namespace tarn::backend
