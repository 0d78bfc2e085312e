#include "ws_peers.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarn::proxy::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

WsProvider::WsProvider(const std::filesystem::path& cert, const std::filesystem::path& key)
    : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  if (!cert.empty()) {
    tls_.emplace(net::ssl::context::tls_server);
    tls_->use_certificate_chain_file(cert.string());
    tls_->use_private_key_file(key.string(), net::ssl::context::pem);
  }
  thread_ = std::thread([this] {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(io_);
      beast::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(s);
      connections_.emplace_back([this, s] {
        if (!tls_) {
          ws::stream<tcp::socket&> w(*s);
          serve(w);
        } else {
          ws::stream<net::ssl::stream<tcp::socket&>> w(*s, *tls_);
          beast::error_code e;
          w.next_layer().handshake(net::ssl::stream_base::server, e);
          if (!e) serve(w);
        }
        ++ended;
      });
    }
  });
}

WsProvider::~WsProvider() {
  stopping_ = true;
  release();
  beast::error_code ec;
  tcp::socket poke(io_);
  poke.connect(acceptor_.local_endpoint(), ec);
  thread_.join();
  // Joined without the lock: a connection released from hold() takes it on its way out.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    sockets.swap(sockets_);
    connections.swap(connections_);
  }
  for (auto& s : sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  for (auto& t : connections) t.join();
}

int WsProvider::port() const { return acceptor_.local_endpoint().port(); }

std::string WsProvider::base() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void WsProvider::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> WsProvider::models() {
  std::lock_guard lock(mu_);
  return models_;
}

void WsProvider::hold() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return released_; });
}

template <typename Stream>
void WsProvider::serve(Stream& w) {
  beast::error_code ec;
  beast::http::request<beast::http::empty_body> req;
  beast::flat_buffer head;
  beast::http::read(w.next_layer(), head, req, ec);
  if (ec) return;
  saw_authorization = req[beast::http::field::authorization] == "Bearer sk-ws";
  w.accept(req, ec);
  while (!ec) {
    beast::flat_buffer b;
    w.read(b, ec);
    if (ec) break;
    const json m = json::parse(beast::buffers_to_string(b.data()), nullptr, false);
    const std::string model = m.is_object() ? m.value("model", "") : "";
    {
      std::lock_guard lock(mu_);
      models_.push_back(model);
    }
    ++messages;
    w.write(net::buffer(json{{"type", "response.created"}, {"response", {{"model", model}}}}.dump()), ec);
    if (model == "hold") hold();
    const json usage{{"input_tokens", 1200}, {"input_tokens_details", {{"cached_tokens", 200}}}, {"output_tokens", 30}};
    for (const json& e : {json{{"type", "response.output_text.delta"}, {"delta", "hi"}},
                          json{{"type", "response.completed"}, {"response", {{"model", model}, {"usage", usage}}}}})
      if (!ec) w.write(net::buffer(e.dump()), ec);
  }
}

WsClient::WsClient(int port) : ws_(io_) {
  ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  ws_.set_option(ws::stream_base::decorator([](beast::http::request_header<>& r) {
    r.set(beast::http::field::authorization, "Bearer sk-ws");
  }));
  ws_.handshake("127.0.0.1:" + std::to_string(port), "/proxy/openai/v1/responses");
}

void WsClient::send(const json& message) { send_text(message.dump()); }

void WsClient::send_text(const std::string& text) { ws_.write(net::buffer(text)); }

std::vector<json> WsClient::read_turn() {
  std::vector<json> events;
  for (;;) {
    beast::flat_buffer b;
    ws_.read(b);
    events.push_back(json::parse(beast::buffers_to_string(b.data())));
    const std::string type = events.back().value("type", "");
    if (type == "response.completed" || type == "error") return events;
  }
}

void WsClient::close() { ws_.close(ws::close_code::normal); }

void WsClient::drop() {
  beast::error_code ec;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws_.next_layer().close(ec);
}

std::vector<std::vector<json>> converse(int port, const std::vector<json>& messages) {
  WsClient c(port);
  std::vector<std::vector<json>> out;
  for (const json& m : messages) {
    c.send(m);
    out.push_back(c.read_turn());
  }
  c.close();
  return out;
}

}  // namespace tarn::proxy::testing
