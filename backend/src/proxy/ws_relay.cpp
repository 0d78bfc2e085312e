#include "proxy/ws_relay.hpp"

#include <deque>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "proxy/stream_relay.hpp"

namespace tarn::proxy {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;

bool is_handshake_header(std::string_view name) {
  return beast::iequals(name, "Sec-WebSocket-Key") || beast::iequals(name, "Sec-WebSocket-Version") ||
         beast::iequals(name, "Sec-WebSocket-Extensions") || beast::iequals(name, "Sec-WebSocket-Accept");
}

// `Next` is what the provider's WebSocket runs on: a plain socket or a TLS stream.
template <typename Next>
class WsRelay final : public Relay, public std::enable_shared_from_this<WsRelay<Next>> {
 public:
  template <typename... Args>
  WsRelay(std::shared_ptr<backend::AnswerWriter> writer, UpstreamTimeouts timeouts, UpstreamRequest request,
          WsRelayHooks hooks, Args&&... next_args)
      : writer_(std::move(writer)),
        executor_(writer_->executor()),
        timeouts_(timeouts),
        req_(std::move(request)),
        origin_(split_origin(req_.origin)),
        hooks_(std::move(hooks)),
        up_(executor_, std::forward<Args>(next_args)...),
        resolver_(executor_),
        timer_(executor_) {}

  void start() {
    timer_.expires_after(timeouts_.connect);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec && !self->connected_) beast::get_lowest_layer(self->up_).close();
    });
    resolver_.async_resolve(origin_.host, origin_.port, [self = this->shared_from_this()](beast::error_code ec,
                                                                                          tcp::resolver::results_type found) {
      if (ec) return self->unreachable(UpstreamError::connect);
      net::async_connect(beast::get_lowest_layer(self->up_), found,
                         [self](beast::error_code e, const tcp::endpoint&) { self->on_connect(e); });
    });
  }

  void cancel() override {
    if (!down_) {
      beast::get_lowest_layer(up_).close();  // the handshake then fails as unreachable
      return;
    }
    finish();
  }

 private:
  void unreachable(UpstreamError e) {
    timer_.cancel();
    hooks_.declined(e, 0);
  }

  void on_connect(beast::error_code ec) {
    if (ec) return unreachable(UpstreamError::connect);
    beast::get_lowest_layer(up_).set_option(tcp::no_delay(true), ec);
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      handshake();
    } else {
      auto& tls = up_.next_layer();
      beast::error_code ip_ec;
      net::ip::make_address(origin_.host, ip_ec);
      if (ip_ec)  // SNI names hosts only
        SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(origin_.host.c_str()));
      tls.set_verify_callback(net::ssl::host_name_verification(origin_.host));
      tls.async_handshake(net::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code e) {
        if (e) return self->unreachable(UpstreamError::tls);
        self->handshake();
      });
    }
  }

  void handshake() {
    connected_ = true;
    timer_.cancel();
    ws::stream_base::timeout t = ws::stream_base::timeout::suggested(beast::role_type::client);
    t.handshake_timeout = timeouts_.connect;
    t.idle_timeout = timeouts_.read;
    up_.set_option(t);
    up_.auto_fragment(false);  // a message goes on as one frame, as it came
    up_.set_option(ws::stream_base::decorator([headers = req_.headers](http::request_header<>& r) {
      for (const auto& [name, value] : headers)
        if (!is_handshake_header(name)) r.set(name, value);
    }));
    up_.async_handshake(up_answer_, origin_.host_header, req_.target, [self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) return self->take_client();
      if (self->up_answer_.result_int() == 0) return self->unreachable(UpstreamError::read);
      // The provider said no: its answer is the client's, as for any request.
      backend::Response res;
      res.status = static_cast<int>(self->up_answer_.result_int());
      backend::Headers h;
      for (const auto& f : self->up_answer_) h.emplace(std::string(f.name_string()), std::string(f.value()));
      copy_response_headers(h, res);
      res.relayed = true;
      res.body = self->up_answer_.body();
      self->hooks_.declined(UpstreamError::none, res.status);
      self->writer_->write_whole(std::move(res));
      beast::get_lowest_layer(self->up_).close();
    });
  }

  void take_client() {
    auto taken = writer_->take_socket();
    if (!taken || !taken->already_read.empty()) {  // nothing may come before our 101
      beast::get_lowest_layer(up_).close();
      if (taken) taken->socket.close();
      return hooks_.closed();
    }
    down_.emplace(std::move(taken->socket));
    down_->set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
    down_->auto_fragment(false);
    const auto chosen = up_answer_.find(http::field::sec_websocket_protocol);
    down_->set_option(ws::stream_base::decorator(
        [protocol = chosen == up_answer_.end() ? std::string() : std::string(chosen->value())](http::response_header<>& r) {
          if (!protocol.empty()) r.set(http::field::sec_websocket_protocol, protocol);
        }));
    const backend::Request& in = writer_->request();
    http::request<http::empty_body> req{http::verb::get, in.target, 11};
    for (const auto& [name, value] : in.headers) req.set(name, value);
    down_->async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      self->next_client();
      self->read_provider();
    });
  }

  void read_client() {
    reading_ = true;
    down_->async_read(down_buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->finish();
      self->ahead_.emplace(Message{beast::buffers_to_string(self->down_buf_.data()), self->down_->got_text()});
      self->down_buf_.consume(self->down_buf_.size());
      self->next_client();
    });
  }

  // Client messages are decided one at a time, in order. While one is out, the next is read
  // (and held): a client that leaves meanwhile is noticed at once, and at most one message waits.
  void next_client() {
    if (ended_) return;
    if (!deciding_ && ahead_) {
      deciding_ = true;
      Message m = std::move(*ahead_);
      ahead_.reset();
      hooks_.admit(std::move(m.data), [self = this->shared_from_this(), text = m.text](WsVerdict v) {
        self->decided(std::move(v), text);
      });
    }
    if (!ended_ && !reading_ && !ahead_) read_client();
  }

  void decided(WsVerdict v, bool text) {
    if (ended_) return;
    auto done = [self = this->shared_from_this()] {
      self->deciding_ = false;
      self->next_client();
    };
    if (!v.forward) return to_client(std::move(v.text), true, std::move(done));
    up_message_ = std::move(v.text);
    up_.text(text);
    up_.async_write(net::buffer(up_message_), [self = this->shared_from_this(), done](beast::error_code e, std::size_t) {
      if (e) return self->finish();
      done();
    });
  }

  void read_provider() {
    up_.async_read(up_buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      std::string message = beast::buffers_to_string(self->up_buf_.data());
      self->up_buf_.consume(self->up_buf_.size());
      self->hooks_.seen(message);
      // The next message is read only once this one is written: a slow client holds the provider back.
      self->to_client(std::move(message), self->up_.got_text(), [self] { self->read_provider(); });
    });
  }

  // Writes to the client one message at a time, from either direction's reader.
  void to_client(std::string message, bool text, std::function<void()> then) {
    out_.push_back({std::move(message), text, std::move(then)});
    if (out_.size() == 1) write_next();
  }

  void write_next() {
    if (out_.empty() || ended_) return;
    down_->text(out_.front().text);
    down_->async_write(net::buffer(out_.front().data), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      auto then = std::move(self->out_.front().then);
      self->out_.pop_front();
      then();
      self->write_next();
    });
  }

  // Either side ended: the other is closed too, once.
  void finish() {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(up_).close();
    if (down_) beast::get_lowest_layer(*down_).close(ignored);
    hooks_.closed();
  }

  struct Out {
    std::string data;
    bool text;
    std::function<void()> then;
  };
  struct Message {
    std::string data;
    bool text;
  };

  std::shared_ptr<backend::AnswerWriter> writer_;
  net::any_io_executor executor_;
  UpstreamTimeouts timeouts_;
  UpstreamRequest req_;
  Origin origin_;
  WsRelayHooks hooks_;
  ws::stream<Next> up_;
  std::optional<ws::stream<tcp::socket>> down_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  http::response<http::string_body> up_answer_;
  beast::flat_buffer down_buf_, up_buf_;
  std::string up_message_;
  std::optional<Message> ahead_;  // read while the message before it is being decided
  std::deque<Out> out_;
  bool reading_ = false, deciding_ = false;
  bool connected_ = false;
  bool ended_ = false;
};

}  // namespace

std::shared_ptr<Relay> start_ws_relay(std::shared_ptr<backend::AnswerWriter> writer, UpstreamPool& pool,
                                      UpstreamTimeouts timeouts, UpstreamRequest request, WsRelayHooks hooks) {
  if (split_origin(request.origin).tls) {
    auto r = std::make_shared<WsRelay<net::ssl::stream<tcp::socket>>>(std::move(writer), timeouts, std::move(request),
                                                                      std::move(hooks), pool.tls_context());
    r->start();
    return r;
  }
  auto r = std::make_shared<WsRelay<tcp::socket>>(std::move(writer), timeouts, std::move(request), std::move(hooks));
  r->start();
  return r;
}

}  // namespace tarn::proxy
