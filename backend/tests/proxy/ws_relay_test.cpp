// The proxy relaying the Responses API over a WebSocket: a Beast client on one side, a Beast
// provider on the other that answers each "response.create" with a response's events.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "../support/self_signed.hpp"
#include "fake_host.hpp"
#include "proxy_front.hpp"
#include "test_support.hpp"
#include "proxy/proxy_host.hpp"

namespace tarn::proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
namespace fs = std::filesystem;

// Accepts WebSockets one after another, over TLS when given a certificate; each
// response.create gets three events, the last with usage. Counts the messages that reached it.
class WsProvider {
 public:
  explicit WsProvider(const fs::path& cert = {}, const fs::path& key = {})
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    if (!cert.empty()) {
      tls_.emplace(net::ssl::context::tls_server);
      tls_->use_certificate_chain_file(cert.string());
      tls_->use_private_key_file(key.string(), net::ssl::context::pem);
    }
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        beast::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        if (!tls_) {
          ws::stream<tcp::socket> w(std::move(s));
          serve(w);
          continue;
        }
        ws::stream<net::ssl::stream<tcp::socket>> w(std::move(s), *tls_);
        w.next_layer().handshake(net::ssl::stream_base::server, ec);
        if (!ec) serve(w);
      }
    });
  }
  ~WsProvider() {
    stopping_ = true;
    beast::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> messages{0};
  std::atomic<bool> saw_authorization{false};

 private:
  template <typename Stream>
  void serve(Stream& w) {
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
      ++messages;
      const json m = json::parse(beast::buffers_to_string(b.data()));
      for (const json& e : {json{{"type", "response.created"}, {"response", {{"model", m["model"]}}}},
                            json{{"type", "response.output_text.delta"}, {"delta", "hi"}},
                            json{{"type", "response.completed"},
                                 {"response", {{"model", m["model"]},
                                               {"usage", {{"input_tokens", 1200}, {"input_tokens_details", {{"cached_tokens", 200}}},
                                                          {"output_tokens", 30}}}}}}})
        w.write(net::buffer(e.dump()), ec);
    }
  }
  net::io_context io_;
  std::optional<net::ssl::context> tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// Sends each message on one WebSocket through the proxy and returns the events read back
// until a "response.completed" or an "error".
std::vector<std::vector<json>> converse(int port, const std::vector<json>& messages) {
  net::io_context io;
  ws::stream<tcp::socket> w(io);
  w.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  w.set_option(ws::stream_base::decorator([](beast::http::request_header<>& r) {
    r.set(beast::http::field::authorization, "Bearer sk-ws");
  }));
  w.handshake("127.0.0.1:" + std::to_string(port), "/proxy/openai/v1/responses");
  std::vector<std::vector<json>> out;
  for (const json& m : messages) {
    w.write(net::buffer(m.dump()));
    std::vector<json> events;
    for (;;) {
      beast::flat_buffer b;
      w.read(b);
      events.push_back(json::parse(beast::buffers_to_string(b.data())));
      const std::string type = events.back().value("type", "");
      if (type == "response.completed" || type == "error") break;
    }
    out.push_back(std::move(events));
  }
  w.close(ws::close_code::normal);
  return out;
}

// The provider over TLS, verified against the configured CA, as a real one is reached.
TEST(ProxyWebSocket, ARelayToAProviderOverTlsCarriesEachResponse) {
  const fs::path dir = fs::temp_directory_path() / ("tarn-proxy-wss-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  backend::testing::write_self_signed(dir / "cert.pem", dir / "key.pem");
  {
    WsProvider upstream(dir / "cert.pem", dir / "key.pem");
    testing::FakeHost host;
    ProxyConfig config;
    config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
    config.ca_bundle = dir / "cert.pem";
    config.upstream_overrides = {{"openai", "https://127.0.0.1:" + std::to_string(upstream.port()) + "/v1"}};
    auto service = make_proxy_service(host, config);
    ASSERT_TRUE(service->start().ok());
    testing::ProxyFront front(*service);
    const json create{{"type", "response.create"}, {"model", "gpt-test"}, {"max_output_tokens", 100}, {"input", "hi"}};
    auto turns = converse(front.port(), {create});
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns[0].back()["type"], "response.completed");
    ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 1; }));
    EXPECT_EQ(host.rows()[0].output_tokens, 30);
    front.stop();
  }
  fs::remove_all(dir);
}

TEST(ProxyWebSocket, EachResponseIsAdmittedSettledAndRecordedAndARefusalIsAnErrorEvent) {
  WsProvider upstream;
  testing::FakeHost host;
  ProxyConfig config;
  config.catalogue_path = TARN_PROXY_FIXTURES "/fixture_catalogue.json";
  config.upstream_overrides = {{"openai", "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1"}};
  auto service = make_proxy_service(host, config);
  ASSERT_TRUE(service->start().ok());
  testing::ProxyFront front(*service);

  const json create{{"type", "response.create"}, {"model", "gpt-test"}, {"max_output_tokens", 100}, {"input", "hi"}};
  auto turns = converse(front.port(), {create, create});
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& events : turns) {
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back()["type"], "response.completed");
  }
  EXPECT_TRUE(upstream.saw_authorization);
  ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 2; }));
  for (const auto& r : host.rows()) {
    EXPECT_EQ(r.endpoint, "/proxy/openai/v1/responses");
    EXPECT_EQ(r.input_tokens, 1000);
    EXPECT_EQ(r.cached_input_tokens, 200);
    EXPECT_EQ(r.output_tokens, 30);
    ASSERT_TRUE(r.cost_usd);
    EXPECT_NEAR(*r.cost_usd, (1000 * 2 + 200 * 0.5 + 30 * 8) / 1e6, 1e-12);
    EXPECT_FALSE(r.cost_estimated);
  }

  // Under a kill switch the message never leaves: the client reads Tarn's text as an error event.
  ProxySettings s;
  s.kill_switch_active = true;
  host.set_settings(s);
  auto refused = converse(front.port(), {create});
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_EQ(refused[0].size(), 1u);
  EXPECT_EQ(refused[0][0]["type"], "error");
  EXPECT_EQ(refused[0][0]["status"], 403);
  EXPECT_EQ(refused[0][0]["error"]["code"], "tarn_kill_switch");
  EXPECT_EQ(upstream.messages.load(), 2);
  ASSERT_TRUE(testing::wait_until([&] { return host.rows().size() == 3; }));
  EXPECT_TRUE(host.rows()[2].blocked);
  front.stop();
}

}  // namespace
}  // namespace tarn::proxy
