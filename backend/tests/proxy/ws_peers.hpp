#pragma once
// The two ends of a relayed Responses WebSocket, for tests: a provider that answers each
// "response.create" with a response's events, and a client that talks to the proxy.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace tarn::proxy::testing {

// Accepts WebSockets, each on a thread of its own, over TLS when given a certificate. Each
// response.create gets three events, the last with usage (1200 input tokens, 200 of them
// cached, 30 output); for the model "hold" the last two wait for release().
class WsProvider {
 public:
  explicit WsProvider(const std::filesystem::path& cert = {}, const std::filesystem::path& key = {});
  ~WsProvider();
  int port() const;
  std::string base() const;  // "http://127.0.0.1:PORT", or https with a certificate
  void release();
  std::vector<std::string> models();  // the model of each message that reached it, in order
  std::atomic<int> messages{0};
  std::atomic<int> ended{0};          // connections the proxy closed
  std::atomic<bool> saw_authorization{false};  // the last handshake carried "Bearer sk-ws"

 private:
  template <typename Stream>
  void serve(Stream& w);
  void hold();

  boost::asio::io_context io_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> models_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> connections_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// One WebSocket to /proxy/openai/v1/responses of the proxy at `port`, with "Bearer sk-ws".
class WsClient {
 public:
  explicit WsClient(int port);
  void send(const nlohmann::json& message);
  void send_text(const std::string& text);
  // The events that answer one message: up to a "response.completed" or an "error".
  std::vector<nlohmann::json> read_turn();
  void close();  // a clean close
  void drop();   // the connection closed without a word, as a killed client's

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Each message on one WebSocket, answered in turn.
std::vector<std::vector<nlohmann::json>> converse(int port, const std::vector<nlohmann::json>& messages);

}  // namespace tarn::proxy::testing
