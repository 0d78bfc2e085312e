#pragma once
// Local stand-ins for the providers: an HTTP(S) endpoint that records what it receives and
// answers from a script, and a minimal SMTP relay.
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

// Speaks just enough SMTP for one client at a time, without STARTTLS.
class FakeSmtp {
 public:
  FakeSmtp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSmtp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> transcripts() {
    std::lock_guard lock(mu_);
    return transcripts_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string log, buf;
      auto say = [c](const std::string& s) { return ::send(c, s.data(), s.size(), MSG_NOSIGNAL) > 0; };
      say("220 fake ESMTP\r\n");
      bool data = false;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t p;
        bool quit = false;
        while ((p = buf.find("\r\n")) != std::string::npos) {
          std::string line = buf.substr(0, p);
          buf.erase(0, p + 2);
          log += line + "\n";
          if (data) {
            if (line == ".") {
              data = false;
              say("250 queued\r\n");
            }
            continue;
          }
          if (line.rfind("EHLO", 0) == 0) say("250-fake\r\n250 8BITMIME\r\n");
          else if (line == "DATA") {
            data = true;
            say("354 go\r\n");
          } else if (line == "QUIT") {
            say("221 bye\r\n");
            quit = true;
            break;
          } else say("250 ok\r\n");
        }
        if (quit) break;
      }
      ::close(c);
      std::lock_guard lock(mu_);
      transcripts_.push_back(log);
    }
  }
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> transcripts_;
};

// A throwaway self-signed certificate for 127.0.0.1 (its own CA).
void write_self_signed(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

}  // namespace tarn::backend::alerts::testing
