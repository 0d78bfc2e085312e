#pragma once
// Local stand-ins for the providers: an HTTP(S) endpoint that records what it receives and
// answers from a script, and a minimal SMTP relay.
#include "../support/self_signed.hpp"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace tarn::backend::alerts::testing {

struct Seen {
  std::string method, path, body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class FakeEndpoint {
 public:
  FakeEndpoint() : FakeEndpoint(std::make_unique<httplib::Server>()) {}
  FakeEndpoint(const std::string& cert, const std::string& key)
      : FakeEndpoint(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {}
  explicit FakeEndpoint(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.headers});
      int status = 200;
      std::string body = R"({"ok":true,"status":1,"result":[]})";
      if (!script_.empty()) {
        std::tie(status, body) = script_.front();
        script_.pop_front();
      }
      res.status = status;
      res.set_content(body, "application/json");
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeEndpoint() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string base(const char* scheme = "http") const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    script_.emplace_back(status, std::move(body));
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::deque<std::pair<int, std::string>> script_;
};

// Speaks just enough SMTP for one client at a time: plain, offering STARTTLS, or TLS from
// the first byte (the certificate files are needed for the last two).
class FakeSmtp {
 public:
  enum class Tls { none, starttls, implicit };
  explicit FakeSmtp(Tls tls = Tls::none, std::string cert = "", std::string key = "");
  ~FakeSmtp();
  int port() const { return port_; }
  // The finished sessions, once at least `count` have ended (a client returns before the
  // relay has finished writing its side down); waits up to 30 s.
  std::vector<std::string> transcripts(std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (transcripts_.size() >= count || std::chrono::steady_clock::now() > deadline) return transcripts_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void serve();
  const Tls tls_;
  void* ctx_ = nullptr;  // SSL_CTX
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> transcripts_;
};

// A throwaway self-signed certificate for 127.0.0.1 (its own CA).
using backend::testing::write_self_signed;

}  // namespace tarn::backend::alerts::testing
