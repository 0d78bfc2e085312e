/*
 * Plays the server side of an HTTP exchange over a real loopback socket. The constructor is
 * already listening when it returns, so a client may connect at once. A background thread then
 * takes one connection at a time through reading, recording and answering, and a connection held
 * open keeps later ones waiting. The mutex guards the recorded requests and the stop flag, which
 * that thread shares with the test.
 */
#pragma once
// A one-thread HTTP peer on an ephemeral loopback port for the validation tests: it records
// each request (head and body, read up to Content-Length) and answers with fixed bytes, then
// closes, or keeps the connection open until the test ends.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::testing {

class FakeBackend {
 public:
  struct Options {
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    bool answer = true;       // false: read the request, then stay silent
    bool close_after = true;  // false: answer, then keep the connection open
    std::chrono::milliseconds delay{0};  // before answering
  };

  explicit FakeBackend(Options options) : options_(std::move(options)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; `getsockname` then reads back which one it was.
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  FakeBackend() : FakeBackend(Options{}) {}

  ~FakeBackend() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the mutex so that a handler about to wait cannot miss the wake-up.
      stopping_ = true;
    }
    cv_.notify_all();
    // The thread must end before the listening socket is closed, as it still polls it.
    thread_.join();
    ::close(listen_fd_);
  }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void serve() {
    while (!stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice the stop flag when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string request = read_request(fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer is sent, so a client that has its reply will find its request
      // in the list.
      requests_.push_back(request);
    }
    if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
    if (options_.answer) {
      std::size_t sent = 0;
      while (sent < options_.response.size()) {
        // One call may send only part of the response, hence the loop. MSG_NOSIGNAL turns a client
        // that has hung up into an error instead of a signal that would end the test process.
        ssize_t n = ::send(fd, options_.response.data() + sent, options_.response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (options_.close_after) return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Holds the connection open until the destructor runs, or for 30 seconds at most.
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
  }

  static std::string read_request(int fd) {
    std::string data;
    char buffer[4096];
    // A request still incomplete after 10 seconds is returned as far as it was read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        auto at = data.find("Content-Length: ");
        // 16 is the length of `Content-Length: `, matched in this exact case and only inside the
        // head. Without it the body counts as empty. With the head ending at 60 and a length of 5,
        // reading stops at 69 bytes.
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
        if (data.size() >= head_end + 4 + length) break;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
  }

  Options options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarn::testing
